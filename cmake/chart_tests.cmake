# The tests of a script that draws with matplotlib (bench/plot.py,
# linetrace/picture.py), one ctest test per test of the script, NAME.CLASS.
# test_name, as gtest_discover_tests does, so that they draw in parallel.
# The scripts run with Debian's Python, as their first lines say, since
# that one has matplotlib (python3-matplotlib); a python3 that comes first
# on PATH may be another without it.  Where it cannot import matplotlib, one
# skipped test NAME says why.  Drawn on the build machine: native builds
# only, and left out with the others where there is no GoogleTest.
#   count_chart_tests(NAME SCRIPT [ARGS...])  ARGS come before the test's
#   name on the script's command line.
function(count_chart_tests name script)
  if(NOT BUILD_TESTING OR NOT COUNT_HAVE_GTEST OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(NOT DEFINED Python3_ROOT_DIR AND EXISTS /usr/bin/python3)
    set(Python3_ROOT_DIR /usr)
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  set(_why "")
  if(NOT Python3_Interpreter_FOUND)
    set(_why "no python3 (python3)")
  else()
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import matplotlib"
      RESULT_VARIABLE _no_matplotlib OUTPUT_QUIET ERROR_QUIET)
    if(_no_matplotlib)
      set(_why "${Python3_EXECUTABLE} cannot import matplotlib (python3-matplotlib)")
    endif()
  endif()
  if(_why)
    count_skipped_test(${COUNT_TEST_PREFIX}${name} "${_why}")
    return()
  endif()
  file(STRINGS ${script} _lines REGEX "^class |^    def test_")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^class ([A-Za-z]+)")
      set(_class ${CMAKE_MATCH_1})
    elseif(_line MATCHES "def (test_[a-z0-9_]+)")
      set(_test ${COUNT_TEST_PREFIX}${name}.${_class}.${CMAKE_MATCH_1})
      add_test(NAME ${_test} COMMAND ${Python3_EXECUTABLE} ${script}
        ${ARGN} ${_class}.${CMAKE_MATCH_1})
      set_tests_properties(${_test} PROPERTIES COST 5)
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
endfunction()
