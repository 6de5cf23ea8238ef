# Read by ctest (cmake/costs/CMakeLists.txt): the seconds each of the
# suite's longest tests took in a fresh run of the README's test command on
# a busy machine of 15 CPUs here, each test's COST, so that ctest starts
# them first; a test left at no COST starts in the order of its number,
# and the last of those end the run.  A COST here is the one the test
# has, whatever its own CMakeLists.txt set; a name not in this build is
# passed over.  Measured again after a change that makes one of them
# longer, from ctest's own record of a run (Testing/Temporary/
# CTestCostData.txt, seconds per test).

# linetrace's compiler wrappers build and trace a fixture each, with each
# compiler installed: 9 to 16 s.
foreach(compiler IN ITEMS g++-12 clang-14 clang-15 clang-16 clang-19)
  set_tests_properties(linetrace.Wrapper.${compiler}
    linetrace.Wrapper.${compiler}.static PROPERTIES COST 12)
endforeach()
# Under qemu, each of the four shares of the fixtures built by clang takes
# 20 to 35 s and the traced program 12 to 19 s.
foreach(target IN ITEMS aarch64-linux-gnu s390x-linux-gnu)
  set_tests_properties(${target}.linetrace.Fixtures.Clang.1of4
    ${target}.linetrace.Fixtures.Clang.2of4
    ${target}.linetrace.Fixtures.Clang.3of4
    ${target}.linetrace.Fixtures.Clang.4of4 PROPERTIES COST 30)
  set_tests_properties(${target}.linetrace.Traced.KeepsTheProgramsContract
    PROPERTIES COST 15)
endforeach()
# Under Wine, the checker's runs of many orders of output: 15 to 21 s.
set_tests_properties(windows.Check.AcceptsExactlyTheOrdersTheThreadsMayPrint
  windows.Check.AcceptsACrlfRunOfA32BitBuild
  windows.Check.HoldsFailedWorkersToTheirFate PROPERTIES COST 18)
