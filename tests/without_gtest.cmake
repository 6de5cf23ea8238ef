# Configures the project as on a machine without GoogleTest, then builds
# and runs the program: a user who only wants the program must get it, and
# be told which package would bring the tests.
#   cmake -DSOURCE=... -DBINARY=... -DCXX=... -P without_gtest.cmake
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${BINARY})
step(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCOUNT_CROSS=OFF)
if(NOT out MATCHES "tests skipped: no GoogleTest \\(libgtest-dev\\)")
  message(FATAL_ERROR "configure did not name libgtest-dev:\n${out}")
endif()
step(build ${CMAKE_COMMAND} --build ${BINARY} --target main)
step(run ${BINARY}/main)
if(NOT out MATCHES "count1= 10000000")
  message(FATAL_ERROR "the program did not count:\n${out}")
endif()
file(REMOVE_RECURSE ${BINARY})
