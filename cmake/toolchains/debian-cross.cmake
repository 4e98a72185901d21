# What every Debian cross toolchain file here shares: the caller sets
# VALMOND_CROSS_TRIPLET (the GNU triplet, as Debian names the cross g++ and
# its target root /usr/TRIPLET), VALMOND_CROSS_PROCESSOR and
# VALMOND_CROSS_QEMU (the qemu-user binary, from qemu-user-static, that runs
# the target's programs).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VALMOND_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VALMOND_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VALMOND_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VALMOND_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Every program is linked statically, so that qemu-user runs it without a
# target root: given one (-L), qemu looks every absolute path up in that
# root first, and "/" itself is then the target root, not the machine's,
# which no test of paths survives. Static programs also run where the
# target is registered with binfmt_misc, as the end-to-end tests start them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${VALMOND_CROSS_QEMU})
