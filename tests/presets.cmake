# Holds CMakePresets.json to cmake/targets.cmake, the one table of
# targets: a preset may build a target only with a toolchain the table
# names, so that no target is added beside the table.
#   cmake -DSOURCE=... -P presets.cmake
cmake_minimum_required(VERSION 3.25)
set(_toolchains)
function(count_target name toolchain what)
  set(_toolchains ${_toolchains} ${toolchain} PARENT_SCOPE)
endfunction()
include(${SOURCE}/cmake/targets.cmake)

file(READ ${SOURCE}/CMakePresets.json _json)
string(JSON _n LENGTH "${_json}" configurePresets)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  string(JSON _name GET "${_json}" configurePresets ${_i} name)
  string(JSON _file ERROR_VARIABLE _none GET "${_json}"
    configurePresets ${_i} toolchainFile)
  if(_none)
    continue()
  endif()
  get_filename_component(_file "${_file}" NAME)
  if(NOT _file IN_LIST _toolchains)
    message(FATAL_ERROR "preset ${_name} builds with ${_file}, which "
      "cmake/targets.cmake does not name: add the target there")
  endif()
endforeach()
