#!/usr/bin/env bash
# Every file includes what it uses: clang-tidy's include cleaner (clang-tidy
# 17 or newer) over the project's sources, tests and fuzz targets; fails on
# any symbol whose header is not included directly, and on anything that
# clang of the same version does not compile without a warning (-Wall
# -Wextra), so that it stands for that compiler's build too. Usage:
#   check_includes.sh [CLANG_TIDY]   (default: the newest clang-tidy-NN found)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

tidy=${1:-$(compgen -c clang-tidy- | grep -E '^clang-tidy-[0-9]+$' | sort -t- -k3 -n | tail -n 1)}
[ -n "$tidy" ] || { echo "check_includes: no clang-tidy-NN found" >&2; exit 1; }
version=${tidy##*-}
[ "$version" -ge 17 ] || { echo "check_includes: $tidy is too old (17 or newer)" >&2; exit 1; }
dir=$VALMOND_ROOT/build/includes
CC=clang-$version CXX=clang++-$version cmake -S "$VALMOND_ROOT" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
cd "$VALMOND_ROOT"
# Symbols are asked of the headers a program names, not of the libc's and
# the kernel's internal ones that happen to declare them. (A header included
# without need costs nothing: only missing ones, and headers that do not
# compile on their own, fail the check.)
ignored="bits/.*;asm/.*;asm-generic/.*;linux/limits[.]h;linux/prctl[.]h;linux/bpf_common[.]h"
ignored+=";sys/poll[.]h;stdlib[.]h;string[.]h;stdio[.]h;signal[.]h;time[.]h"
config="{CheckOptions: {misc-include-cleaner.IgnoreHeaders: '$ignored'}}"
git ls-files 'cmd/*.cpp' 'cmd/*.h' 'pkg/*.cpp' 'pkg/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' |
    xargs -P "$(nproc)" -n 4 "$tidy" -p "$dir" --quiet --checks='-*,misc-include-cleaner,clang-diagnostic-*' \
        --config="$config" >"$dir/report.txt" 2>&1 || true
if grep -A3 -E 'no header providing|error:|warning:.*\[clang-diagnostic' "$dir/report.txt"; then
    echo "check_includes: files miss includes or do not compile clean (above)"
    exit 1
fi
echo "check_includes: every file includes what it uses and compiles clean ($tidy)"
