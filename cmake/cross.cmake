# Builds the program and its tests once more for each target of
# cmake/targets.cmake, and lets ctest in this build run their tests too,
# each under its target's emulator.  A target whose tools this machine
# lacks is reported by a test that is skipped with the reason, never by a
# silent pass.

include(ExternalProject)

function(count_target name toolchain what)
  set(prefix ${CMAKE_BINARY_DIR}/${name})
  set(stamps ${CMAKE_BINARY_DIR}/${name}-ep/src/${name}-stamp)
  # A target skipped last time is tried again at every configure, so
  # that tools installed since are found.
  if(EXISTS ${prefix}/count-skipped.txt)
    file(REMOVE ${stamps}/${name}-configure)
  endif()
  set(args
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCOUNT_WERROR=${COUNT_WERROR}
    -DCMAKE_EXPORT_COMPILE_COMMANDS=${CMAKE_EXPORT_COMPILE_COMMANDS}
    -DCOUNT_GTEST_SOURCE=${COUNT_GTEST_SOURCE}
    -DCOUNT_BENCHMARK_SOURCE=${COUNT_BENCHMARK_SOURCE}
    -DCOUNT_TEST_PREFIX=${name}.)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${name}-configure.cmake
    CONTENT [[
set(NAME "@name@")
set(TOOLCHAIN "@CMAKE_SOURCE_DIR@/cmake/@toolchain@")
set(PACKAGES "@ARGN@")
set(GENERATOR "@CMAKE_GENERATOR@")
set(SOURCE "@CMAKE_SOURCE_DIR@")
set(BINARY "@prefix@")
set(ARGS "@args@")
include("@CMAKE_SOURCE_DIR@/cmake/cross_configure.cmake")
]] @ONLY)
  ExternalProject_Add(${name}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${prefix}
    PREFIX ${CMAKE_BINARY_DIR}/${name}-ep
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/${name}-configure.cmake
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND ""
    TEST_COMMAND "")
  # Configured again whenever what it is given changes (file(CONFIGURE)
  # writes the script only then).
  ExternalProject_Add_StepDependencies(${name} configure
    ${CMAKE_BINARY_DIR}/${name}-configure.cmake)
  # ctest reads the target build's own test list, so each of its tests is
  # a test here, run as that build's ctest would run it.
  file(WRITE ${CMAKE_BINARY_DIR}/${name}-tests.cmake
    "if(EXISTS \"${prefix}/CTestTestfile.cmake\")\n"
    "  subdirs(\"${prefix}\")\n"
    "else()\n"
    "  add_test(${name}.not_built \"${CMAKE_COMMAND}\" -E false)\n"
    "endif()\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY
    TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/${name}-tests.cmake)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
