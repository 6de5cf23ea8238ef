# The configure step of one target's build (cmake/cross.cmake writes the
# script that sets its values and includes this one): the target's
# toolchain is tried on a small probe first; where it fails, a stand-in
# with one skipped test, which names the failure and the target's
# packages, is configured in its place.  Run at build time, in parallel
# with everything else, so it costs the native build nothing.
#   NAME TOOLCHAIN PACKAGES GENERATOR SOURCE BINARY ARGS

# A folder configured from one source cannot be configured from another.
function(start_from source)
  set(cache ${BINARY}/CMakeCache.txt)
  if(EXISTS ${cache})
    file(STRINGS ${cache} home REGEX "^CMAKE_HOME_DIRECTORY:")
    if(NOT home STREQUAL "CMAKE_HOME_DIRECTORY:INTERNAL=${source}")
      file(REMOVE_RECURSE ${BINARY})
    endif()
  endif()
endfunction()

set(probe ${BINARY}-probe)
file(REMOVE_RECURSE ${probe})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/cmake/probe -B ${probe} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
file(REMOVE_RECURSE ${probe})
set(marker ${BINARY}/count-skipped.txt)
if(failed)
  # The first sentence of CMake's first error, without its location.
  string(REGEX MATCH "CMake Error[^\n]*\n(.*)" _ "${errors}")
  string(REGEX REPLACE "[ \n]+" " " what "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^ ?([^.]*\\.).*" "\\1" what "${what}")
  string(STRIP "${what}" what)
  string(SUBSTRING "${what}" 0 200 what)
  if(NOT what)
    set(what "the probe failed")
  endif()
  list(JOIN PACKAGES " " packages)
  get_filename_component(file ${TOOLCHAIN} NAME)
  set(reason "cmake/${file} cannot build here (${packages}): ${what}")
  start_from(${SOURCE}/cmake/skipped_target)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/cmake/skipped_target -B ${BINARY}
      -G ${GENERATOR} -DCOUNT_SKIPPED_NAME=${NAME}
      "-DCOUNT_SKIPPED_REASON=${reason}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${marker} "${reason}\n")
else()
  start_from(${SOURCE})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} ${ARGS}
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${marker})
endif()
