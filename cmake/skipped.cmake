# A test that stands for tests this machine cannot run: ctest reports it
# as skipped, with the reason and the package that would bring what is
# missing, and CI counts a skipped test as a failure.
function(count_skipped_test name reason)
  message(STATUS "${name} tests skipped: ${reason}")
  add_test(NAME ${name}.skipped COMMAND ${CMAKE_COMMAND} -E echo
    "${name} tests skipped: ${reason}")
  set_tests_properties(${name}.skipped PROPERTIES
    SKIP_REGULAR_EXPRESSION "tests skipped")
endfunction()
