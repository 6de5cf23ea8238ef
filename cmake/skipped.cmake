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

# A test that stands for tests a target cannot have at all, whatever is
# installed: ctest reports it as skipped, with the reason, and CI accepts
# it (.ci/no_skips.py), since no package would make it run.
function(count_unsupported_test name reason)
  message(STATUS "${name} tests unsupported: ${reason}")
  add_test(NAME ${name}.unsupported COMMAND ${CMAKE_COMMAND} -E echo
    "${name} tests unsupported: ${reason}")
  set_tests_properties(${name}.unsupported PROPERTIES
    SKIP_REGULAR_EXPRESSION "tests unsupported")
endfunction()
