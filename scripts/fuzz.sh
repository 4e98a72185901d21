#!/usr/bin/env bash
# Builds the libFuzzer targets (the release's clang, ASan + UBSan) and runs each one
# for SECONDS (default 15) from its committed seeds; fails on any crash.
# The corpus a run grows is kept under build/fuzz/corpus, not committed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

SECONDS_EACH=${1:-15}
ensure_packages "${BUILD_PACKAGES[@]}" "${CLANG_PACKAGES[@]}"
CC=clang-$CLANG_VERSION CXX=clang++-$CLANG_VERSION build "$VALMOND_ROOT/build/fuzz" -DVALMOND_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALMOND_WERROR=ON

for target in state_reader options dbus_message dbus_auth; do
    corpus=$VALMOND_ROOT/build/fuzz/corpus/$target
    mkdir -p "$corpus"
    "$VALMOND_ROOT/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$SECONDS_EACH" \
        -artifact_prefix="$VALMOND_ROOT/build/fuzz/$target-" -print_final_stats=1 \
        "$corpus" "$VALMOND_ROOT/fuzz/corpus/$target" 2>"$VALMOND_ROOT/build/fuzz/$target.log" ||
        { tail -n 40 "$VALMOND_ROOT/build/fuzz/$target.log"; echo "fuzz: $target FAILED"; exit 1; }
    echo "fuzz: $target $(sed -n 's/^stat::number_of_executed_units: *//p' \
        "$VALMOND_ROOT/build/fuzz/$target.log") runs clean"
done
