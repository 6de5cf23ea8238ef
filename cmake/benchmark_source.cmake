# Google Benchmark for a build that cannot use the system's copy, the
# Windows one: compiled from the sources of Debian's package of the
# version the native build links (apt-get source benchmark), the way the
# cross builds compile GoogleTest from /usr/src/googletest.  Sets
# COUNT_HAVE_BENCHMARK and benchmark_VERSION; where the sources are
# missing or broken, the benchmark is left out and a skipped test says
# why, so that the rest still builds and runs.  Which version they must
# be is bench/measure/CMakeLists.txt's check (COUNT_BENCHMARK_OLDEST).

set(COUNT_HAVE_BENCHMARK OFF)
set(_src ${COUNT_BENCHMARK_SOURCE})
string(CONCAT _get "apt-get source benchmark, of libbenchmark-dev's "
  "version, with a deb-src entry, unpacked to ${_src} (docs/benchmark.md)")
set(_why "")
if(NOT EXISTS ${_src}/CMakeLists.txt)
  set(_why "no Google Benchmark sources in ${_src}: ${_get}")
else()
  file(STRINGS ${_src}/CMakeLists.txt _project
    REGEX "^project *\\( *benchmark +VERSION +[0-9.]+")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _found "${_project}")
  if(NOT _found)
    string(CONCAT _why "${_src}/CMakeLists.txt does not say which Google "
      "Benchmark it is: not its sources, or broken; ${_get}")
  elseif(NOT EXISTS ${_src}/src/benchmark.cc
      OR NOT EXISTS ${_src}/include/benchmark/benchmark.h)
    string(CONCAT _why "${_src} lacks src/benchmark.cc or "
      "include/benchmark/benchmark.h: broken; ${_get}")
  endif()
endif()

if(_why)
  count_skipped_test(${COUNT_TEST_PREFIX}bench "${_why}")
  return()
endif()

# The library alone, as a static one: none of its tests or install rules.
set(BENCHMARK_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(BENCHMARK_ENABLE_GTEST_TESTS OFF CACHE BOOL "" FORCE)
set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
set(BENCHMARK_INSTALL_DOCS OFF CACHE BOOL "" FORCE)
set(BENCHMARK_ENABLE_WERROR OFF CACHE BOOL "" FORCE)
set(BENCHMARK_DOWNLOAD_DEPENDENCIES OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
# Debian's sources do not read their version from git, and its build says
# it on the command line.
set(GIT_VERSION ${_found})
# What the library would find out by compiling a program each, which
# cross-compiling cannot run anyway (it says to set these by hand where
# that fails): every C++ library this builds with has <regex> and
# std::chrono::steady_clock.  The regex probe alone took 4 s of the
# Windows build's configure here.
set(HAVE_STD_REGEX 1)
set(HAVE_STEADY_CLOCK 1)
add_subdirectory(${_src} ${CMAKE_BINARY_DIR}/benchmark EXCLUDE_FROM_ALL SYSTEM)
set(benchmark_VERSION ${_found})
set(COUNT_HAVE_BENCHMARK ON)
