#!/usr/bin/env bash
# Builds valmond and runs every test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${BUS_PACKAGES[@]}" systemd

# As root, the tests against a real (contained) systemd manager must run.
[ "$(id -u)" = 0 ] && export VALMOND_REQUIRE_REAL_SYSTEMD=1

build "$VALMOND_ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$VALMOND_ROOT/build/test" --output-on-failure -j"$(nproc)"
