# Debian's cross g++ for armhf (g++-arm-linux-gnueabihf): 32-bit, tests
# under qemu.
set(VALMOND_CROSS_TRIPLET arm-linux-gnueabihf)
set(VALMOND_CROSS_PROCESSOR armv7l)
set(VALMOND_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
