# 64-bit big-endian IBM Z Linux programs, run under qemu-s390x.
set(count_triple s390x-linux-gnu)
set(count_qemu qemu-s390x)
# Debian's name of the architecture, that of its packages.
set(count_debian_arch s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
