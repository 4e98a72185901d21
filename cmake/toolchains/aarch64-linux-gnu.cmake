# Debian's cross g++ for arm64 (g++-aarch64-linux-gnu), tests under qemu.
set(VALMOND_CROSS_TRIPLET aarch64-linux-gnu)
set(VALMOND_CROSS_PROCESSOR aarch64)
set(VALMOND_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
