#!/usr/bin/env bash
# piuparts over the package built in build/deb, in a clean chroot of a
# Debian release (bookworm by default) made from the machine's own apt
# sources: installed, removed and purged; then the previous version of the
# package (the one before the newest entry of debian/changelog, built from
# the last commit that carried it) installed from a repository of its own
# and upgraded to this one. piuparts must end with "PASS".
#   piuparts.sh [RELEASE]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

release=${1:-bookworm}
ensure_packages piuparts debootstrap dpkg-dev git
deb=$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb 2>/dev/null | grep -v dbgsym | head -n 1)
[ -n "$deb" ] || { echo "piuparts.sh: no package in build/deb: bash scripts/package.sh" >&2; exit 1; }
mirror=$(debian_mirror)
[ -n "$mirror" ] || { echo "piuparts.sh: no Debian mirror among the machine's apt sources" >&2; exit 1; }

work=$(mktemp -d /var/tmp/valmond-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The previous version, built from the tree of the commit before the one
# that added the newest changelog entry.
version=$(dpkg-parsechangelog -l "$VALMOND_ROOT/debian/changelog" -S Version)
previous=$(dpkg-parsechangelog -l "$VALMOND_ROOT/debian/changelog" -o 1 -c 1 -S Version)
added=$(git -C "$VALMOND_ROOT" log -1 --format=%H -G"^valmond \(${version//./\\.}\)" -- debian/changelog)
[ -n "$added" ] || { echo "piuparts.sh: no commit added version $version" >&2; exit 1; }
phase "valmond $previous, from the tree before ${added:0:12}"
mkdir -p "$work/old" "$work/repo"
git -C "$VALMOND_ROOT" archive "$added^" | tar -C "$work/old" -xf -
VALMOND_DEB_DIR=$work/repo bash "$work/old/scripts/package.sh" >"$work/old.log" 2>&1 ||
    { tail -n 30 "$work/old.log"; exit 1; }
rm -f "$work"/repo/*dbgsym*
(cd "$work/repo" && dpkg-scanpackages . >Packages 2>/dev/null)
grep -q "^Version: $previous\$" "$work/repo/Packages" ||
    { echo "piuparts.sh: the old tree built no valmond $previous" >&2; exit 1; }

phase "piuparts on $release: $(basename "$deb"), and the upgrade from $previous"
status=0
piuparts --distribution="$release" --mirror="$mirror main" \
    --extra-repo="deb [trusted=yes] file://$work/repo ./" --bindmount="$work/repo" \
    --tmpdir="$work" --log-file="$work/piuparts.log" "$deb" >/dev/null 2>&1 || status=$?
grep -E '^[0-9:m.]+ (ERROR|FAIL|PASS)|Upgrad|upgrad' "$work/piuparts.log" | sed 's/^/  /' | tail -n 20
cp "$work/piuparts.log" "$VALMOND_ROOT/build/piuparts-$release.log"
[ "$status" = 0 ] && tail -n 1 "$work/piuparts.log" | grep -q 'PASS: All tests.'
