#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree (dpkg-buildpackage
# writes beside the source), runs lintian over it (pedantic tags too), and
# leaves valmond_<version>_<arch>.deb and the lintian report in build/deb/
# (build/deb-ARCH/ for another architecture, build/deb-RELEASE/ in a Debian
# root; scripts/build_dirs.sh; VALMOND_DEB_DIR to choose).
#   package.sh [ARCH]
# ARCH (arm64, armhf, s390x, ...: any Debian architecture) cross-builds the
# package for it with Debian's cross toolchain, as `dpkg-buildpackage -a`
# does; on a machine of that architecture it builds natively. With
# VALMOND_CHECK_REPRODUCIBLE=1 it is built a second time in another
# directory, and the two must be the same bytes.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

arch=${1:-$(dpkg --print-architecture)}
native=$(dpkg --print-architecture)
ensure_packages "${BUILD_PACKAGES[@]}" build-essential debhelper dpkg-dev lintian
cross=() cross_deps=()
if [ "$arch" != "$native" ]; then
    cross=(-a"$arch" -Pcross) cross_deps=(-a "$arch" -P cross)
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    ensure_packages "crossbuild-essential-$arch" "libc6-dev:$arch"
fi
# Built in a Debian root (debian-root.sh), this release's package is kept
# apart from the host's.
default_out=$(deb_dir)
[ -z "${VALMOND_IN_ROOT:-}" ] || default_out=$(deb_dir "$HOST_RELEASE")
[ "$arch" = "$native" ] || default_out=$(deb_dir "$arch")
out=${VALMOND_DEB_DIR:-$default_out}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# copy_tree DIR: the tree's files into DIR. In a git checkout, those git
# knows of (tracked, or new and not ignored); in any other tree (a release
# tarball, `git archive`), everything but what builds make.
copy_tree() {
    mkdir -p "$1"
    if [ "$(git -C "$VALMOND_ROOT" rev-parse --show-toplevel 2>/dev/null)" = "$VALMOND_ROOT" ]; then
        (cd "$VALMOND_ROOT" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 cp --parents -t "$1")
    else
        tar -C "$VALMOND_ROOT" --exclude=./build --exclude=./obj-\* -cf - . | tar -C "$1" -xf -
    fi
}
# build_in DIR: builds the package from the copy of the tree in
# DIR/valmond (made where it is not there yet), leaving it in DIR.
build_in() {
    [ -d "$1/valmond" ] || copy_tree "$1/valmond"
    (cd "$1/valmond" && dpkg-buildpackage "${cross[@]}" -us -uc -b >"$1/build.log" 2>&1) ||
        { tail -n 60 "$1/build.log"; return 1; }
}

copy_tree "$work/first/valmond"
# What debian/control asks of the release built on (its own systemd.pc
# package, for one), for the architecture built for.
if ! (cd "$work/first/valmond" && dpkg-checkbuilddeps "${cross_deps[@]}" 2>/dev/null); then
    echo "installing the build dependencies of debian/control" >&2
    apt-get update -qq
    (cd "$work/first/valmond" &&
        DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "${cross_deps[@]}" ./ >/dev/null)
fi
phase "dpkg-buildpackage${cross:+ ${cross[*]}}"
build_in "$work/first"
if [ -n "${VALMOND_CHECK_REPRODUCIBLE:-}" ]; then
    phase "dpkg-buildpackage again, in another directory"
    build_in "$work/second/elsewhere"
    for deb in "$work"/first/*.deb; do
        cmp "$deb" "$work/second/elsewhere/$(basename "$deb")" ||
            { echo "not reproducible: $(basename "$deb") differs"; exit 1; }
    done
    echo "reproducible: $(cd "$work/first" && ls ./*.deb | sed 's#^\./##' | tr '\n' ' ')the same bytes twice"
fi
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/first/*.deb "$work"/first/*.changes "$work"/first/*.buildinfo "$out/"
phase "lintian"
# Any tag fails the build, pedantic ones too: each is fixed, or overridden
# with its reason in debian/units-lintian-overrides (shipped by
# debian/rules where it applies).
# (lintian leaves caches in TMPDIR: keep them in the work directory)
TMPDIR=$work lintian --pedantic --fail-on error,warning,info,pedantic --info "$out"/*.changes |
    tee "$out/lintian.txt"
echo "package: $(ls "$out"/valmond_*.deb)"
