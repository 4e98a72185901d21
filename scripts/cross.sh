#!/usr/bin/env bash
# Builds valmond and its tests for another Debian architecture with
# Debian's cross g++ (warnings as errors), and runs the unit tests under
# qemu-user: the big-endian s390x and the 32-bit armhf builds decode the
# wire tests' replies of both byte orders as they would on such a host.
#   cross.sh arm64|armhf|s390x
# The end-to-end tests start the built programs themselves, which needs the
# target registered with binfmt_misc; they are not run here.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

arch=${1:?usage: cross.sh arm64|armhf|s390x}
case $arch in
arm64) triplet=aarch64-linux-gnu ;;
armhf) triplet=arm-linux-gnueabihf ;;
s390x) triplet=s390x-linux-gnu ;;
*) echo "cross.sh: no toolchain for $arch" >&2; exit 2 ;;
esac
ensure_packages "${BUILD_PACKAGES[@]}" "g++-$triplet" qemu-user-static libgtest-dev file
dir=$VALMOND_ROOT/build/cross-$arch
build "$dir" -DCMAKE_TOOLCHAIN_FILE="$VALMOND_ROOT/cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALMOND_WERROR=ON
file "$dir/cmd/valmond/valmond" | sed 's/^[^:]*: /valmond: /'
# The unit tests: those beside the code (label "unit"); none found fails.
ctest --test-dir "$dir" -L unit --no-tests=error -j"$(nproc)" --output-on-failure >"$dir/ctest.log" 2>&1 ||
    { tail -n 40 "$dir/ctest.log"; exit 1; }
grep -E 'tests passed|tests failed' "$dir/ctest.log"
