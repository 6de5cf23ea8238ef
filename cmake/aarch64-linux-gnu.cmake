# 64-bit ARM Linux programs, run under qemu-aarch64.
set(count_triple aarch64-linux-gnu)
set(count_qemu qemu-aarch64)
# Debian's name of the architecture, that of its packages.
set(count_debian_arch arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
