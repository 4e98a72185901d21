#!/usr/bin/env bash
# Builds valmond and runs every test: the test suite (unit, end-to-end, and
# against a real contained systemd manager when root), clang-tidy and
# cppcheck, each fuzz target for a short while, and the suite again under
# AddressSanitizer and UBSan.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BUS_PACKAGES[@]}" systemd clang-16 libclang-rt-16-dev \
    clang-tidy-16 cppcheck "${DIST_PACKAGES[@]}"

# As root every test must run: one that finds something missing (a
# capability, a contained systemd manager) fails instead of skipping.
if [ "$(id -u)" = 0 ]; then export VALMOND_REQUIRE_ALL=1; fi

phase "tests"
build "$VALMOND_ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALMOND_WERROR=ON
run_tests "$VALMOND_ROOT/build/test"

phase "Debian package"
bash "$VALMOND_ROOT/scripts/package.sh"
if [ "$(id -u)" = 0 ]; then bash "$VALMOND_ROOT/scripts/package_check.sh"; fi

phase "clang-tidy and cppcheck"
bash "$VALMOND_ROOT/scripts/lint.sh"

phase "fuzzing"
bash "$VALMOND_ROOT/scripts/fuzz.sh" 15

phase "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build "$VALMOND_ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DVALMOND_SANITIZE=ON -DVALMOND_WERROR=ON
run_tests "$VALMOND_ROOT/build/asan"
