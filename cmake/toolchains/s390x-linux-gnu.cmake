# Debian's cross g++ for s390x (g++-s390x-linux-gnu): big-endian, tests
# under qemu.
set(VALMOND_CROSS_TRIPLET s390x-linux-gnu)
set(VALMOND_CROSS_PROCESSOR s390x)
set(VALMOND_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
