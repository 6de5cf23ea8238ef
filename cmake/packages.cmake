# Prints the Debian packages every target of cmake/targets.cmake needs,
# one per line, for .ci/run to install:
#   cmake -P cmake/packages.cmake
set(_packages)
function(count_target name toolchain what)
  set(_packages ${_packages} ${ARGN} PARENT_SCOPE)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
list(REMOVE_DUPLICATES _packages)
list(JOIN _packages "\n" _lines)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_lines}")
