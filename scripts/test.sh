#!/usr/bin/env bash
# Builds valmond and runs every test: the test suite (unit, end-to-end, and
# against a real contained systemd manager when root), clang-tidy and
# cppcheck, each fuzz target for a short while, and the suite again under
# AddressSanitizer and UBSan.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${BUS_PACKAGES[@]}" systemd clang-16 libclang-rt-16-dev \
    clang-tidy-16 cppcheck

# As root, the tests against a real (contained) systemd manager must run.
[ "$(id -u)" = 0 ] && export VALMOND_REQUIRE_REAL_SYSTEMD=1

echo "== tests"
build "$VALMOND_ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$VALMOND_ROOT/build/test" --output-on-failure -j"$(nproc)"

echo "== clang-tidy and cppcheck"
bash "$VALMOND_ROOT/scripts/lint.sh"

echo "== fuzzing"
bash "$VALMOND_ROOT/scripts/fuzz.sh" 15

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build "$VALMOND_ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DVALMOND_SANITIZE=ON
ctest --test-dir "$VALMOND_ROOT/build/asan" --output-on-failure -j"$(nproc)"
