# linetrace_instrument(TARGET): builds TARGET with the compiler's
# thread-sanitizer instrumentation and links linetrace's runtime in place of
# the sanitizer's, so that at exit it reports each cache line its threads
# shared (docs/linetrace.md).  The runtime is the shared library a process
# loads once, as linetrace-c++ links it for a dynamic program.
#
# One file for this build and for an installed linetrace, whose package
# (linetrace-config.cmake) reads it beside its imported targets: here
# linetrace::runtime and linetrace::shared are aliases of this build's.

# Debian's g++ links with --as-needed, which would leave the runtime out of
# a program none of whose code was instrumented, which it tells so.  Set
# where linetrace::runtime is seen, which links with it.
set(CMAKE_LINK_LIBRARY_USING_LINETRACE_NEEDED
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_LINETRACE_NEEDED_SUPPORTED TRUE)

# What tracing adds to a compiler's command line, one definition for the
# wrappers (linetrace-c++ and linetrace-cc, configured from these lists)
# and for linetrace_instrument: each compile and each link, both families.
set(LINETRACE_OPTIONS -fsanitize=thread -g)
# elfutils 0.188 finds a line by the address ranges of .debug_aranges,
# which clang leaves out unless asked.
set(LINETRACE_CLANG_OPTIONS -gdwarf-aranges)
# clang instruments at compile time, under -flto too, and links a runtime
# of its own with -fsanitize=thread unless told not to.
set(LINETRACE_CLANG_LINK_OPTIONS -fno-sanitize-link-runtime)
# Under -flto clang makes the code at link time, where clang before 15
# does not pass -gdwarf-aranges on: without the ranges no site has a file
# or a line.  ld refuses the option where no -flto loaded the plugin.
set(LINETRACE_CLANG_LTO_LINK_OPTIONS "-Wl,-plugin-opt=-generate-arange-section")

function(linetrace_instrument target)
  if(NOT TARGET linetrace::runtime)
    message(FATAL_ERROR "linetrace_instrument(${target}): linetrace is not "
      "built here (see the configure output)")
  endif()
  set(_clang "$<OR:$<COMPILE_LANG_AND_ID:CXX,Clang>,$<COMPILE_LANG_AND_ID:C,Clang>>")
  set(_clang_link "$<OR:$<LINK_LANG_AND_ID:CXX,Clang>,$<LINK_LANG_AND_ID:C,Clang>>")
  # -flto, as CMake gives it for INTERPROCEDURAL_OPTIMIZATION, of every
  # configuration or of this one.
  set(_ipo "$<OR:$<BOOL:$<TARGET_PROPERTY:INTERPROCEDURAL_OPTIMIZATION>>,$<BOOL:$<TARGET_PROPERTY:INTERPROCEDURAL_OPTIMIZATION_$<UPPER_CASE:$<CONFIG>>>>>")
  target_compile_options(${target} PRIVATE ${LINETRACE_OPTIONS}
    "$<${_clang}:${LINETRACE_CLANG_OPTIONS}>")
  # The link as the wrappers make it: g++ instruments at link time under
  # -flto, and only with -fsanitize=thread there; its -ltsan is
  # linetrace's runtime (linetrace::runtime gives its -B folder).
  target_link_options(${target} PRIVATE ${LINETRACE_OPTIONS}
    "$<${_clang_link}:${LINETRACE_CLANG_OPTIONS};${LINETRACE_CLANG_LINK_OPTIONS}>"
    "$<$<AND:${_clang_link},${_ipo}>:${LINETRACE_CLANG_LTO_LINK_OPTIONS}>")
  target_link_libraries(${target} PRIVATE linetrace::runtime)
  # The runtime's soname is a plain one: CMake's build rpath finds it for
  # the program in its build folder, and this, once the program is
  # installed.
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH
    "$<TARGET_FILE_DIR:linetrace::shared>")
endfunction()
