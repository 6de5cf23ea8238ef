# The targets the program is built and tested for beside the native one,
# one entry each, and nowhere else: the native build builds each of them
# (cmake/cross.cmake), runs its tests under its emulator and names it in
# a skipped test where this machine lacks its tools; .ci/run installs its
# packages (cmake -P cmake/packages.cmake).
#
#   count_target(NAME TOOLCHAIN "WHAT IT IS" PACKAGE...)
#
# NAME prefixes its tests; TOOLCHAIN is its file in this folder, which
# finds its compiler and emulator; the packages are Debian's, everything
# the target needs that the native build does not.  A name NAME-ARCH-cross
# that the archive lacks is made by .ci/run with dpkg-cross from NAME:ARCH.
count_target(linux32 i686-linux-gnu.cmake
  "32-bit Linux: g++ -m32, run as it is"
  g++-multilib)
count_target(windows i686-w64-mingw32.cmake
  "32-bit Windows: mingw-w64 with winpthreads, run under Wine"
  g++-mingw-w64-i686-posix wine wine32:i386)
count_target(aarch64-linux-gnu aarch64-linux-gnu.cmake
  "64-bit ARM Linux: clang with Debian's cross libraries, run under qemu"
  clang qemu-user libstdc++-12-dev-arm64-cross libc6-dev-arm64-cross
  binutils-aarch64-linux-gnu dpkg-cross libdw-dev-arm64-cross)
count_target(s390x-linux-gnu s390x-linux-gnu.cmake
  "64-bit big-endian IBM Z Linux: clang with Debian's cross libraries, run under qemu"
  clang qemu-user libstdc++-12-dev-s390x-cross libc6-dev-s390x-cross
  binutils-s390x-linux-gnu dpkg-cross libdw-dev-s390x-cross)
