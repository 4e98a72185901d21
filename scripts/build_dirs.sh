# shellcheck shell=bash
# Where one script leaves a build for another, named once. Sourced by
# lib.sh and by tests/fixtures/booted-bench.sh, with VALMOND_ROOT the
# source tree.

# debian-root.sh gives each Debian root (SUITE: bookworm, trixie,
# bookworm-main) a build directory of its own on this host, seen inside the
# root as /src/build.
root_build_dir() { echo "$VALMOND_ROOT/build/in-$1"; }

# deb_dir [NAME] [SUITE]: where packages are left: build/deb for this
# machine's own, build/deb-NAME for another architecture's or for a
# release's own (release-check.sh); inside SUITE's root build directory
# for one built there, as this host sees it.
deb_dir() {
    local base=$VALMOND_ROOT/build
    [ -z "${2:-}" ] || base=$(root_build_dir "$2")
    echo "$base/deb${1:+-$1}"
}
