#!/usr/bin/env bash
# Builds valmond and runs every test: the Debian package, the test suite
# (unit, end-to-end, against a real contained systemd manager, and the
# package and its autopkgtests on booted Debian 12 and 13 systems, when
# root), the same suite, the include check and the package in a root of the
# other Debian release (when root), piuparts (when root), the builds for
# arm64, armhf and s390x with their tests under qemu-user, their packages
# and booted systems of two of them (when root), the lints (clang-tidy,
# cppcheck, shellcheck), each fuzz target for a short while, and the suite
# again under AddressSanitizer and UBSan. Every phase runs even when one before it
# failed, and says how long it took; the last lines give the verdict of
# each.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BUS_PACKAGES[@]}" \
    "${FILE_TOOL_PACKAGES[@]}" systemd "${CLANG_PACKAGES[@]}" cppcheck \
    "${DIST_PACKAGES[@]}"

ensure_boot_tools

# As root every test must run: one that finds something missing (a
# capability, a contained systemd manager) fails instead of skipping.
if [ "$(id -u)" = 0 ]; then export VALMOND_REQUIRE_ALL=1; fi

package() {
    # Built from a copy of the tree without git, as a release tarball holds
    # it and as a distribution builds it.
    local tree
    tree=$(mktemp -d)
    tar -C "$VALMOND_ROOT" --exclude=./.git --exclude=./build -cf - . | tar -C "$tree" -xf - &&
        VALMOND_DEB_DIR=$VALMOND_ROOT/build/deb bash "$tree/scripts/package.sh" ||
        { rm -rf "$tree"; return 1; }
    rm -rf "$tree"
    [ "$(id -u)" = 0 ] || return 0
    bash "$VALMOND_ROOT/scripts/package_check.sh" || return
    # Built on Debian 12, the package serves 12 and 13; on a later host the
    # booted Debian 12 systems need one built in a Debian 12 root.
    if [ "$HOST_RELEASE" != bookworm ]; then
        bash "$VALMOND_ROOT/scripts/debian-root.sh" bookworm bash scripts/package.sh
    fi
}

# The package first: the suite boots a Debian system and installs it there.
run_phase "Debian package" package
run_phase "tests" suite "$VALMOND_ROOT/build/test" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALMOND_WERROR=ON
# The other release (Debian 13 on a Debian 12 host, and the other way
# round) in a root of its own, with /sys/fs/cgroup as on a systemd host;
# the include check here too where this release's clang-tidy can.
other_release=trixie other_name="Debian 13"
if [ "$HOST_RELEASE" = trixie ]; then
    other_release=bookworm other_name="Debian 12"
fi
if [ "$(id -u)" = 0 ]; then
    run_phase "$other_name root" bash "$VALMOND_ROOT/scripts/debian-root.sh" "$other_release" \
        bash scripts/release-check.sh
fi
if [ "$CLANG_VERSION" -ge 17 ]; then
    run_phase "includes" bash "$VALMOND_ROOT/scripts/check_includes.sh"
fi
# The package's own gates in the archive: piuparts (autopkgtest runs among
# the booted tests).
if [ "$(id -u)" = 0 ]; then
    run_phase "piuparts" bash "$VALMOND_ROOT/scripts/piuparts.sh"
fi
# Debian 12's security archive (LTS) no longer carries s390x, so there its
# C library lags the machine's and the two cannot be installed side by
# side: on Debian 12, s390x is cross-built in a Debian 12 root made from the
# main archive alone.
packaged_in_a_root() { [ "$HOST_RELEASE" = bookworm ] && [ "$1" = s390x ]; }
# cross_package ARCH [--twice]: the package cross-built for ARCH, lintian
# clean (with --twice, built twice and the same bytes); cross_deb ARCH:
# that package.
cross_package() {
    local twice=
    [ "${2:-}" = --twice ] && twice=1
    if packaged_in_a_root "$1"; then
        bash "$VALMOND_ROOT/scripts/debian-root.sh" bookworm-main \
            env VALMOND_CHECK_REPRODUCIBLE=$twice bash scripts/package.sh "$1"
    else
        VALMOND_CHECK_REPRODUCIBLE=$twice bash "$VALMOND_ROOT/scripts/package.sh" "$1"
    fi
}
cross_deb() {
    local dir
    dir=$(deb_dir "$1")
    packaged_in_a_root "$1" && dir=$(deb_dir "$1" bookworm-main)
    ls "$dir"/valmond_*_"$1".deb 2>/dev/null | head -n 1
}
# The other release architectures, as root (each installs its toolchain):
# each built once with Debian's cross g++ and its unit and end-to-end tests
# run under qemu-user, and its package cross-built. What is slow runs for
# one architecture where one is enough: the second build of the package on
# arm64; a booted system (emulated whole) for arm64 and for s390x, whose
# systemd speaks big-endian D-Bus.
if [ "$(id -u)" = 0 ]; then
    for arch in arm64 armhf s390x; do
        run_phase "$arch under qemu" bash "$VALMOND_ROOT/scripts/cross.sh" "$arch"
    done
    run_phase "arm64 package" cross_package arm64 --twice
    run_phase "armhf package" cross_package armhf
    run_phase "s390x package" cross_package s390x
    for arch in arm64 s390x; do
        run_phase "$arch booted" bash "$VALMOND_ROOT/tests/booted_foreign_test.sh" "$arch" bookworm \
            "$(cross_deb "$arch")"
    done
fi
run_phase "clang-tidy, cppcheck and shellcheck" bash "$VALMOND_ROOT/scripts/lint.sh"
run_phase "fuzzing" bash "$VALMOND_ROOT/scripts/fuzz.sh" 15
# (The booted system runs the package's binary, not this build's; the tests
# under an address-space limit or in the service's sandbox cannot run
# AddressSanitizer.)
run_phase "tests under AddressSanitizer and UBSan" suite "$VALMOND_ROOT/build/asan" \
    "^booted_|UnderMemoryLimit$|ShippedTimerAndServiceDeclareAFailedUnit$" \
    -DCMAKE_BUILD_TYPE=Debug -DVALMOND_SANITIZE=ON -DVALMOND_WERROR=ON
verdict
