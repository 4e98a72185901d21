# What every Debian cross toolchain file here shares: the caller sets
# VALMOND_CROSS_TRIPLET (the GNU triplet, as Debian names the cross g++ and
# its target root /usr/TRIPLET), VALMOND_CROSS_PROCESSOR and
# VALMOND_CROSS_QEMU (the qemu-user binary that runs the target's programs,
# from qemu-user-static, given the target root for its dynamic loader).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VALMOND_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VALMOND_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VALMOND_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VALMOND_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests, and GoogleTest's discovery of them, run under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${VALMOND_CROSS_QEMU};-L;/usr/${VALMOND_CROSS_TRIPLET})
