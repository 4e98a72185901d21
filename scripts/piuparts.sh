#!/usr/bin/env bash
# piuparts over the package built in build/deb, in a clean chroot of each
# Debian release named (by default bookworm and trixie, both of which the
# package serves) made from the machine's own apt sources: installed,
# removed and purged; then the previous version of the
# package (the one before the newest entry of debian/changelog, built from
# the last commit that carried it) installed from a repository of its own
# and upgraded to this one. piuparts must pass both; its log is left in
# build/piuparts-RELEASE.log.
#   piuparts.sh [RELEASE...]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
ensure_packages piuparts debootstrap dpkg-dev git
deb=$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "piuparts.sh: no package in build/deb: bash scripts/package.sh" >&2; exit 1; }
mirror=$(debian_mirror)
[ -n "$mirror" ] || { echo "piuparts.sh: no Debian mirror among the machine's apt sources" >&2; exit 1; }

work=$(mktemp -d /var/tmp/valmond-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The previous version, built from the tree of the commit before the one
# that added the newest changelog entry.
version=$(dpkg-parsechangelog -l "$VALMOND_ROOT/debian/changelog" -S Version)
previous=$(dpkg-parsechangelog -l "$VALMOND_ROOT/debian/changelog" -o 1 -c 1 -S Version)
added=$(git -C "$VALMOND_ROOT" log -1 --format=%H -S"valmond ($version)" -- debian/changelog)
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

# piuparts_on RELEASE: both tests in a chroot of RELEASE.
piuparts_on() {
    local release=$1 status=0 log
    phase "piuparts on $release: $(basename "$deb"), and the upgrade from $previous"
    # (Debian 13's debconf leaves its own scratch directory after any
    # install; Debian 12's piuparts does not know it yet. valmond uses no
    # debconf.)
    piuparts --distribution="$release" --mirror="$mirror main" \
        --ignore=/var/cache/debconf/tmp.ci/ \
        --extra-repo="deb [trusted=yes] file://$work/repo ./" --bindmount="$work/repo" \
        --tmpdir="$work" --log-file="$work/piuparts-$release.log" "$deb" >/dev/null 2>&1 || status=$?
    log=$VALMOND_ROOT/build/piuparts-$release.log
    cp "$work/piuparts-$release.log" "$log"
    grep -E 'INFO: (PASS|FAIL)|ERROR|Unpacking valmond' "$log" | sed 's/^/  /'
    # Both tests ran and passed: the upgrade one too, from the old version.
    [ "$status" = 0 ] && grep -q 'INFO: PASS: Installation and purging test\.$' "$log" &&
        grep -q "Unpacking valmond ($version) over ($previous)" "$log" &&
        grep -q 'INFO: PASS: Installation, upgrade and purging tests\.$' "$log" &&
        grep -q 'INFO: PASS: All tests\.$' "$log"
}
failed=0
for release in "${releases[@]}"; do
    piuparts_on "$release" || { echo "piuparts on $release: FAILED"; failed=1; }
done
[ "$failed" = 0 ]
