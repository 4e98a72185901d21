#!/usr/bin/env bash
# Builds valmond and its tests for another Debian architecture with
# Debian's cross g++ (warnings as errors, every program linked statically),
# and runs them under qemu-user: the unit tests, and the end-to-end tests
# against the machine's own dbus-daemon, dbus-broker and the stand-in
# manager, the target's programs started through a binfmt_misc of the
# tests' own (in_private_binfmt). So the big-endian s390x build talks to a
# little-endian bus, and the 32-bit armhf one meets 64-bit inode numbers and
# directory offsets.
#   cross.sh arm64|armhf|s390x
set -euo pipefail
. "$(dirname "$0")/lib.sh"

arch=${1:?usage: cross.sh arm64|armhf|s390x}
case $arch in
arm64) triplet=aarch64-linux-gnu ;;
armhf) triplet=arm-linux-gnueabihf ;;
s390x) triplet=s390x-linux-gnu ;;
*) echo "cross.sh: no toolchain for $arch" >&2; exit 2 ;;
esac
qemu=$(qemu_for "$arch")
ensure_packages "${BUILD_PACKAGES[@]}" "g++-$triplet" qemu-user-static libgtest-dev file \
    "${BUS_PACKAGES[@]}" "${FILE_TOOL_PACKAGES[@]}" monitoring-plugins-basic prometheus-node-exporter
if [ "$(id -u)" = 0 ]; then export VALMOND_REQUIRE_ALL=1; fi

dir=$VALMOND_ROOT/build/cross-$arch
build "$dir" -DCMAKE_TOOLCHAIN_FILE="$VALMOND_ROOT/cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALMOND_WERROR=ON
file "$dir/cmd/valmond/valmond" | sed 's/^[^:]*: /valmond: /'

# What qemu-user cannot give, left to the machine's own runs:
# - system call filters: qemu-user refuses seccomp, lest the target filter
#   the calls qemu itself makes, so the tests that hold or fail calls with
#   one cannot run;
# - madvise: qemu-user ignores it, so pages are never mapped in ahead;
# - an address-space limit: it bounds qemu-user's own mappings too, which
#   alone pass the limits these tests set.
# And what no user namespace has, being the machine's alone: a contained
# systemd manager (the stand-in manager serves instead), immutable and
# append-only flags, security labels, device nodes.
emulator_cannot=(
    'DirectorySwapped(ForALink|BehindTheWalk)' 'FileSystemWithoutLocks' 'IsOpenedForWriting$'
    'SafeWriteTest\.(FailedNamedTemporary|NamedTemporaryIsNever|FlushesThe(NewFile|Directory)|PreparingMakesNoFile)'
    'SafeWriteTest\.(UnnamedTemporaryIsNamed|WithoutProcANamedTemporary)'
    '^PrefaultTest\.' 'WriteDurablyTest\.' 'UnderMemoryLimit$'
    '^RealManagerTest\.' 'FailedMkdirNamesTheDirectory'
    '/(extended_attributes_and_labels|append_only_directory|label_the_user_may_not_set)$'
    '/(device_node|link_to_device)$'
)
# The tests beside the code (label "unit") and those in tests/ that start
# the built programs (label "end-to-end"); none found fails.
status=0
in_private_binfmt "$qemu" ctest --test-dir "$dir" -L 'unit|end-to-end' \
    -E "$(IFS='|'; echo "${emulator_cannot[*]}")" \
    --no-tests=error -j"$(nproc)" --output-on-failure >"$dir/ctest.log" 2>&1 || status=$?
sed -n '/tests passed\|tests failed/,$p' "$dir/ctest.log"
exit $status
