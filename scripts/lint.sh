#!/usr/bin/env bash
# clang-tidy (16) and cppcheck over the project's own sources; fails on any
# finding. Configuration: .clang-tidy, and the suppressions below.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" clang-16 clang-tidy-16 cppcheck
# A clang build, so the compile commands are clang's own.
CC=clang-16 CXX=clang++-16 build "$VALMOND_ROOT/build/tidy" -DCMAKE_BUILD_TYPE=Debug
cd "$VALMOND_ROOT"
mapfile -t sources < <(git ls-files 'cmd/*.cpp' 'pkg/*.cpp' 'tests/*.cpp' | grep -v '_test\.cpp$')
clang-tidy-16 -p build/tidy --quiet --warnings-as-errors='*' "${sources[@]}"
# unusedFunction: the spec's interfaces are called from tests only.
cppcheck --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
    --inline-suppr --suppress=missingIncludeSystem -I . "${sources[@]}"
echo "lint: clean"
