#!/usr/bin/env bash
# clang-tidy (the release's: 16 on Debian 12, 19 on Debian 13) and cppcheck over the project's own sources, and
# then shellcheck over its shell scripts; fails on any finding.
# Configuration: .clang-tidy, .shellcheckrc, and the suppressions below.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${CLANG_PACKAGES[@]}" cppcheck shellcheck
# Configured for clang, so the compile commands are clang's own; nothing
# needs building.
CC=clang-$CLANG_VERSION CXX=clang++-$CLANG_VERSION cmake -S "$VALMOND_ROOT" -B "$VALMOND_ROOT/build/tidy" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
cd "$VALMOND_ROOT"
mapfile -t sources < <(git ls-files 'cmd/*.cpp' 'pkg/*.cpp' 'tests/*.cpp' | grep -v '_test\.cpp$')
# One file per process, in parallel, each bounded so that a stuck analysis
# fails the run instead of hanging it (a file takes seconds). An analysis
# that stalls (seen now and then) is tried once more before it fails.
export CLANG_VERSION
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 sh -c '
    log=build/tidy/$(basename "$1").log
    for try in 1 2; do
        status=0
        timeout 120 "clang-tidy-$CLANG_VERSION" -p build/tidy --quiet --warnings-as-errors="*" "$1" 2>"$log" ||
            status=$?
        [ "$status" = 124 ] || break
        echo "clang-tidy: $1 stalled for 120 s (try $try)"
    done
    [ "$status" = 0 ] || { echo "clang-tidy: $1 failed (status $status)"; tail -n 20 "$log"; exit 1; }' sh
cppcheck --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
    --inline-suppr --suppress=missingIncludeSystem --suppress=normalCheckLevelMaxBranches \
    -I . "${sources[@]}"
# valmond's internal/ is its own: the other programs and the shared packages
# reach the state file and the counting only through cmd/valmond's headers
# (check.h, verdict.h). Tests, fuzz targets and benchmarks of those parts
# may look inside.
if git grep -n '#include "cmd/valmond/internal/' -- 'cmd/*' 'pkg/*' ':!cmd/valmond/*'; then
    echo "lint: the lines above include cmd/valmond/internal/ from outside valmond" >&2
    exit 1
fi
# Every shell script, the sourced ones and the autopkgtests included.
git ls-files '*.sh' .ci/run contrib/node-problem-detector/check_valmond_npd debian/tests |
    grep -v '^debian/tests/control$' | xargs shellcheck
echo "lint: clean"
