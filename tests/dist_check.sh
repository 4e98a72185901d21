#!/usr/bin/env bash
# Checks what ships around the binary; run by ctest. Exits 77 (skipped),
# saying what is missing, where a tool is not installed.
#   dist_check.sh version VERSION   the changelog and the man page state VERSION
#   dist_check.sh man               the man page is clean under mandoc -T lint
#   dist_check.sh units BINARY      systemd-analyze verify accepts the units
set -euo pipefail
src=${VALMOND_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}

need() { command -v "$1" >/dev/null || { echo "skipped: needs $1 (Debian package $2)"; exit 77; }; }

case $1 in
version)
    want=$2
    changelog=$(sed -n '1s/^valmond (\([^)]*\)).*/\1/p' "$src/debian/changelog")
    man=$(awk '/^\.Sh HISTORY/ { h = 1 } h && /^[0-9]+\.[0-9]+\.[0-9]+\.$/ { sub(/\.$/, ""); print; exit }' \
        "$src/docs/valmond.1")
    echo "CMake $want, debian/changelog $changelog, man page $man"
    [ "$changelog" = "$want" ] && [ "$man" = "$want" ]
    ;;
man)
    need mandoc mandoc
    # Notes about the machine's own man database are not about this page.
    out=$(mandoc -T lint "$src/docs/valmond.1" 2>&1 | grep -v 'mandoc.db' || true)
    [ -z "$out" ] || { echo "$out"; exit 1; }
    echo "mandoc -T lint: clean"
    ;;
units)
    need systemd-analyze systemd
    need man man-db
    dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
    mkdir -p "$dir/man/man1"
    cp "$src/docs/valmond.1" "$dir/man/man1/"
    cp "$src"/dist/systemd/* "$dir/"
    # Only the binary's path differs from an installed system.
    sed -i "s|/usr/bin/valmond|$2|" "$dir/valmond.service"
    out=$(cd "$dir" && MANPATH=$dir/man: SYSTEMD_LOG_COLOR=0 \
        systemd-analyze verify "$dir"/*.service "$dir"/*.timer 2>&1 || echo "exit status $?")
    [ -z "$out" ] || { echo "$out"; exit 1; }
    echo "systemd-analyze verify: clean"
    ;;
*) echo "usage: $0 version VERSION | man | units BINARY" >&2; exit 2 ;;
esac
