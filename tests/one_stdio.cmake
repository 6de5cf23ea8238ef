# Reads a Windows build of the program and fails if it carries mingw-w64's
# own printf.  That printf takes another lock on stdout than the C
# runtime's puts, so lines of two threads can tear into each other: rarely
# enough that no number of runs shows it reliably, while the build itself
# always shows it.
#   cmake -DNM=... -DPROGRAM=... -P one_stdio.cmake
execute_process(COMMAND ${NM} ${PROGRAM} RESULT_VARIABLE rc
  OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${PROGRAM} failed: ${err}")
endif()
# A stripped program would pass for want of names to find.
if(NOT symbols MATCHES "\n[0-9a-f]+ T _main\n")
  message(FATAL_ERROR "${PROGRAM} has no symbol table to check")
endif()
string(REGEX MATCHALL "\n[0-9a-f]+ [Tt] ___mingw_(v?[fs]?n?printf|pformat)\n"
  found "${symbols}")
if(found)
  list(TRANSFORM found REPLACE "\n[0-9a-f]+ [Tt] _([^\n]*)\n" "\\1")
  list(JOIN found ", " found)
  message(FATAL_ERROR "${PROGRAM} links mingw-w64's own printf (${found}) "
    "beside the C runtime's puts: the two lock stdout apart, and one "
    "thread's line can land inside another's")
endif()
