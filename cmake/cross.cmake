# Builds the program and its tests once more for each other target it runs
# on, and lets ctest in this build run their tests too, each under its own
# emulator.  A target whose tools this machine lacks is reported by a test
# that is skipped with the reason, never by a silent pass.

include(CheckCXXSourceCompiles)
include(ExternalProject)

set(_count_probe [[
#include <pthread.h>
static void *f(void *) { return nullptr; }
int main() { pthread_t t; return pthread_create(&t, nullptr, f, nullptr) != 0 || pthread_join(t, nullptr) != 0; }
]])

# Adds the cross build NAME with TOOLCHAIN, or the skip test that says why.
function(count_cross_target name toolchain reason)
  set(prefix ${CMAKE_BINARY_DIR}/${name})
  if(reason)
    count_skipped_test(${name} "${reason}")
    return()
  endif()
  ExternalProject_Add(${name}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${prefix}
    PREFIX ${CMAKE_BINARY_DIR}/${name}-ep
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${toolchain}
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DCOUNT_WERROR=${COUNT_WERROR}
      -DCOUNT_GTEST_SOURCE=${COUNT_GTEST_SOURCE}
      -DCOUNT_BENCHMARK_SOURCE=${COUNT_BENCHMARK_SOURCE}
      -DCOUNT_BENCHMARK_VERSION=${COUNT_BENCHMARK_VERSION}
      -DCOUNT_TEST_PREFIX=${name}.
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND ""
    TEST_COMMAND "")
  # ctest reads the cross build's own test list, so each of its tests is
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

# The Windows benchmark is built from sources of the version the native
# one links, where the native one is there to say which.
set(COUNT_BENCHMARK_SOURCE /usr/src/benchmark CACHE PATH
  "Google Benchmark sources to build for other targets")
find_package(benchmark QUIET)
if(benchmark_FOUND)
  set(COUNT_BENCHMARK_VERSION ${benchmark_VERSION})
else()
  set(COUNT_BENCHMARK_VERSION 1.7.1)
endif()

set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
check_cxx_source_compiles("${_count_probe}" COUNT_HAVE_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_LIBRARIES)

find_program(COUNT_MINGW_CXX i686-w64-mingw32-g++-posix)
find_program(COUNT_WINE wine)

set(_gtest_reason "")
if(NOT EXISTS ${COUNT_GTEST_SOURCE}/CMakeLists.txt)
  set(_gtest_reason "no GoogleTest sources in ${COUNT_GTEST_SOURCE} (googletest)")
endif()

set(_why "${_gtest_reason}")
if(NOT COUNT_HAVE_M32)
  set(_why "g++ -m32 cannot build a threaded program (g++-multilib)")
endif()
count_cross_target(linux32 i686-linux-gnu.cmake "${_why}")

set(_why "${_gtest_reason}")
if(NOT COUNT_MINGW_CXX)
  set(_why "no i686-w64-mingw32-g++-posix (g++-mingw-w64-i686-posix)")
elseif(NOT COUNT_WINE)
  set(_why "no wine to run Windows programs (wine)")
elseif(NOT EXISTS /usr/lib/wine/wine AND NOT EXISTS /usr/lib/wine/wine32)
  set(_why "wine cannot run 32-bit programs (wine32:i386)")
endif()
count_cross_target(windows i686-w64-mingw32.cmake "${_why}")

# The other architectures come from clang, whatever compiles this build:
# a threaded program for the triple is built and started under qemu.
find_program(COUNT_CLANGXX clang++)
file(WRITE ${CMAKE_BINARY_DIR}/count_probe.cpp "${_count_probe}")
foreach(_arch IN ITEMS aarch64:arm64:qemu-aarch64 s390x:s390x:qemu-s390x)
  string(REPLACE ":" ";" _arch ${_arch})
  list(GET _arch 0 _cpu)
  list(GET _arch 1 _debian)
  list(GET _arch 2 _qemu)
  set(_triple ${_cpu}-linux-gnu)
  set(_probe ${CMAKE_BINARY_DIR}/count_probe_${_cpu})
  find_program(COUNT_QEMU_${_cpu} ${_qemu})
  set(_why "${_gtest_reason}")
  if(NOT COUNT_CLANGXX)
    set(_why "no clang++ to build ${_triple} programs (clang)")
  elseif(NOT COUNT_QEMU_${_cpu})
    set(_why "no ${_qemu} to run ${_triple} programs (qemu-user)")
  else()
    execute_process(
      COMMAND ${COUNT_CLANGXX} --target=${_triple} -pthread
        ${CMAKE_BINARY_DIR}/count_probe.cpp -o ${_probe}
      RESULT_VARIABLE _built OUTPUT_QUIET ERROR_QUIET)
    if(NOT _built EQUAL 0)
      set(_why "clang++ --target=${_triple} cannot build a threaded program "
        "(libstdc++-12-dev-${_debian}-cross libc6-dev-${_debian}-cross "
        "binutils-${_triple})")
    else()
      execute_process(COMMAND ${COUNT_QEMU_${_cpu}} -L /usr/${_triple} ${_probe}
        RESULT_VARIABLE _ran OUTPUT_QUIET ERROR_QUIET)
      if(NOT _ran EQUAL 0)
        set(_why "${_qemu} cannot run what clang++ --target=${_triple} built")
      endif()
    endif()
  endif()
  count_cross_target(${_triple} ${_triple}.cmake "${_why}")
endforeach()
