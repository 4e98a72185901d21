#!/usr/bin/env bash
# The checks of one Debian release, run inside its root (debian-root.sh) or
# on a host of that release: the suite built with its g++ (warnings as
# errors; the booted systems are tested from the host), its clang on every
# file with the include check, and its Debian package, lintian-clean by its
# own lintian (left in build/deb-RELEASE; build/in-RELEASE/deb-RELEASE
# when run by debian-root.sh). Ends with a verdict line.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

release=$HOST_RELEASE
if [ "$(id -u)" = 0 ]; then export VALMOND_REQUIRE_ALL=1; fi
run_phase "$release: tests ($(g++ -dumpfullversion))" suite "$VALMOND_ROOT/build/$release/test" "^booted_" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALMOND_WERROR=ON
# The include check needs clang-tidy 17 or newer: Debian 13 has it, Debian
# 12 does not (there it is left to the other release's check).
if [ "$CLANG_VERSION" -ge 17 ]; then
    run_phase "$release: clang, includes" bash "$VALMOND_ROOT/scripts/check_includes.sh"
fi
run_phase "$release: Debian package" env VALMOND_DEB_DIR="$(deb_dir "$release")" \
    bash "$VALMOND_ROOT/scripts/package.sh"
verdict
