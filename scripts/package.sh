#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree (dpkg-buildpackage
# writes beside the source), runs lintian over it, and leaves
# valmond_<version>_<arch>.deb and the lintian report in build/deb/ (or in
# VALMOND_DEB_DIR).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" build-essential debhelper dpkg-dev lintian
out=${VALMOND_DEB_DIR:-$VALMOND_ROOT/build/deb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/valmond"
# The tree's files: in a git checkout, those git knows of (tracked, or new
# and not ignored); in any other tree (a release tarball, `git archive`),
# everything but what builds make.
if [ "$(git -C "$VALMOND_ROOT" rev-parse --show-toplevel 2>/dev/null)" = "$VALMOND_ROOT" ]; then
    (cd "$VALMOND_ROOT" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$work/valmond")
else
    tar -C "$VALMOND_ROOT" --exclude=./build --exclude=./obj-\* -cf - . | tar -C "$work/valmond" -xf -
fi
# What debian/control asks of the release built on (its own systemd.pc
# package, for one).
if ! (cd "$work/valmond" && dpkg-checkbuilddeps 2>/dev/null); then
    echo "installing the build dependencies of debian/control" >&2
    apt-get update -qq
    (cd "$work/valmond" && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null)
fi
phase "dpkg-buildpackage"
(cd "$work/valmond" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
    { tail -n 60 "$work/build.log"; exit 1; }
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
phase "lintian"
# Errors fail the build; warnings are fixed or overridden with a reason in
# debian/units-lintian-overrides (shipped by debian/rules where it applies).
# (lintian leaves caches in TMPDIR: keep them in the work directory)
TMPDIR=$work lintian --fail-on error,warning --info "$out"/*.changes | tee "$out/lintian.txt"
echo "package: $(ls "$out"/valmond_*.deb)"
