# 32-bit Windows console programs, from Debian's mingw-w64 cross compiler
# with the POSIX thread model (package g++-mingw-w64-i686-posix), whose
# runtime brings winpthreads.  Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime and winpthreads linked in, so that main.exe runs on its
# own, with no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest runs each test program under Wine, in a prefix of the build
# folder's own, which the first test program to start creates.  The
# overrides keep a new prefix from offering to install Mono and Gecko.
find_program(COUNT_WINE NAMES wine REQUIRED)
if(NOT EXISTS /usr/lib/wine/wine AND NOT EXISTS /usr/lib/wine/wine32)
  message(FATAL_ERROR "wine cannot run 32-bit programs (wine32:i386)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_COMMAND} -E env
  WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml="
  ${COUNT_WINE})
