# Linux programs for another architecture, from clang with Debian's cross
# C and C++ libraries (libc6-dev-ARCH-cross, libstdc++-12-dev-ARCH-cross)
# and binutils (binutils-TRIPLE).  clang is a cross compiler for every
# target at once, so unlike a cross g++ these install beside g++-multilib.
# Tests run under qemu-user.  The including file sets count_triple and
# CMAKE_SYSTEM_PROCESSOR, and names the emulator in count_qemu.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${count_triple})
set(CMAKE_CXX_COMPILER_TARGET ${count_triple})

set(CMAKE_FIND_ROOT_PATH /usr/${count_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points the emulator at the target's dynamic loader and libraries.
find_program(COUNT_QEMU NAMES ${count_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${COUNT_QEMU} -L /usr/${count_triple})
