#!/usr/bin/env bash
# Checks what ships around the binary; run by ctest. Exits 77 (skipped),
# saying what is missing, where a tool is not installed.
#   dist_check.sh version VERSION   the changelog and the man page state VERSION
#   dist_check.sh man               the man page is clean under mandoc -T lint
#   dist_check.sh units BINARY      systemd-analyze verify accepts the units
#   dist_check.sh install BUILD     installs under /usr and /usr/local (with
#                                   DESTDIR): the units run what was installed
# Where VALMOND_REQUIRE_ALL is set, what would skip fails instead.
set -euo pipefail
src=${VALMOND_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}

skip() {
    echo "skipped: $*"
    [ -z "${VALMOND_REQUIRE_ALL:-}" ] || { echo "(every test is required: VALMOND_REQUIRE_ALL)"; exit 1; }
    exit 77
}
need() { command -v "$1" >/dev/null || skip "needs $1 (Debian package $2)"; }

# verify UNIT...: systemd-analyze verify, quiet when it finds nothing.
verify() {
    local out
    out=$(SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$@" 2>&1 || echo "exit status $?")
    [ -z "$out" ] || { echo "$out"; exit 1; }
}

case $1 in
version)
    want=$2
    changelog=$(sed -n '1s/^valmond (\([^)]*\)).*/\1/p' "$src/debian/changelog")
    # Each man page's HISTORY names its version; all must name the same.
    man=$(for page in "$src"/docs/*.1; do
        awk '/^\.Sh HISTORY/ { h = 1 } h && /^[0-9]+\.[0-9]+\.[0-9]+\.$/ { sub(/\.$/, ""); print; exit }' \
            "$page"
    done | sort -u | tr '\n' ' ' | sed 's/ $//')
    image=$(sed -n 's/^ *image: valmond:\(.*\)$/\1/p' "$src/contrib/node-problem-detector/daemonset.yaml")
    tag=$(sed -n 's/^binary=.* tag=${2:-valmond:\(.*\)}$/\1/p' "$src/contrib/node-problem-detector/build-image.sh")
    echo "CMake $want, debian/changelog $changelog, man pages $man, node-problem-detector image $image, built as $tag"
    [ "$changelog" = "$want" ] && [ "$man" = "$want" ] && [ "$image" = "$want" ] && [ "$tag" = "$want" ]
    ;;
man)
    need mandoc mandoc
    # Notes about the machine's own man database are not about these pages,
    # nor are references to each other, which mandoc looks for among the
    # installed pages.
    out=$(mandoc -T lint "$src"/docs/*.1 2>&1 | grep -v 'mandoc.db' |
        grep -v -E 'referenced manual not found: Xr (valmond|check_valmond|valmond-textfile) 1' || true)
    [ -z "$out" ] || { echo "$out"; exit 1; }
    echo "mandoc -T lint: clean ($(cd "$src/docs" && echo *.1))"
    ;;
units)
    need systemd-analyze systemd
    need man man-db
    dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
    mkdir -p "$dir/man/man1"
    cp "$src/docs/valmond.1" "$dir/man/man1/"
    cp "$src"/dist/systemd/valmond.timer "$src"/dist/systemd/valmond-failed.service "$dir/"
    # Only the binary's path differs from an installed system.
    sed -e "s|@VALMOND_BINARY@|$2|" -e "s|@VALMOND_DEFAULTS_FILE@|/etc/default/valmond|" \
        "$src/dist/systemd/valmond.service.in" >"$dir/valmond.service"
    (cd "$dir" && MANPATH=$dir/man: verify "$dir"/*.service "$dir"/*.timer)
    echo "systemd-analyze verify: clean"
    ;;
install)
    need systemd-analyze systemd
    need man man-db
    [ "$(id -u)" = 0 ] || skip "needs root to lay each install over its prefix in a mount namespace"
    unshare --mount true 2>/dev/null ||
        skip "needs CAP_SYS_ADMIN to lay each install over its prefix in a mount namespace"
    build=$2
    dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
    for prefix in /usr /usr/local; do
        root=$dir/root$prefix
        DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
        unit=$prefix/lib/systemd/system/valmond.service
        grep -qx "ExecStart=$prefix/bin/valmond \$VALMOND_ARGS" "$root$unit" ||
            { echo "$unit: $(grep ExecStart= "$root$unit")"; exit 1; }
        defaults=$(sed -n 's/^EnvironmentFile=-//p' "$root$unit")
        [ -f "$root$defaults" ] || { echo "$unit reads $defaults, which was not installed"; exit 1; }
        # The system prefix keeps its configuration in /etc, as GNUInstallDirs says.
        want=$prefix/etc/default/valmond
        [ "$prefix" != /usr ] || want=/etc/default/valmond
        [ "$defaults" = "$want" ] || { echo "prefix $prefix: defaults in $defaults, not $want"; exit 1; }
        # The installed tree, seen at its prefix: verify finds the binary and
        # the man page where the units say they are.
        export -f verify
        unshare --mount --propagation private bash -c '
            mount -t overlay overlay -o "lowerdir=$1$2:$2" "$2" &&
            MANPATH=$2/share/man: verify "$2"/lib/systemd/system/valmond*.service \
                "$2"/lib/systemd/system/valmond.timer' bash "$root" "$prefix"
        echo "prefix $prefix: $unit runs $prefix/bin/valmond, reads $defaults; systemd-analyze verify: clean"
    done
    ;;
*) echo "usage: $0 version VERSION | man | units BINARY | install BUILD" >&2; exit 2 ;;
esac
