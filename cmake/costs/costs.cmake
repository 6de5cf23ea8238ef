# Read by ctest (cmake/costs/CMakeLists.txt): the seconds each of the
# suite's longest tests took in a fresh run of the README's test command on
# a busy machine of 15 CPUs here, each test's COST, so that ctest starts
# them first; a test left at no COST starts in the order of its number,
# and the last of those end the run.  A COST here is the one the test
# has, whatever its own CMakeLists.txt set; a name not in this build is
# passed over.  Measured again after a change that makes one of them
# longer, from ctest's own record of a run (Testing/Temporary/
# CTestCostData.txt, seconds per test).

# linetrace's compiler wrappers' cases (linetrace.Wrapper.*) are a test
# each, of a second or two, and the fixtures' tests (linetrace.Fixtures.*)
# are given their costs by fixtures_test.py's table.

# Under qemu, the traced program takes 17 to 31 s.  Its two CPUs are free
# at once only at the start, before the fixtures' tests of one each take
# every CPU as it frees: left at 15, it waited for the rest and ended the
# run.
foreach(target IN ITEMS aarch64-linux-gnu s390x-linux-gnu)
  set_tests_properties(${target}.linetrace.Traced.KeepsTheProgramsContract
    PROPERTIES COST 30)
endforeach()
# Under Wine, the checker's run of a wholly broken output: 12 to 17 s.
# (Its runs of many orders of output, once as long, now take 1 to 3 s.)
set_tests_properties(windows.Check.NamesEveryLineOfAWhollyBrokenRun
  PROPERTIES COST 15)
