#!/usr/bin/env bash
# What users get, against the protocol floor: one valmond probe of 10 units,
# built as the Debian package builds it (taken from the package itself) and
# as the static binary, beside the least any client must do for the same
# listing (bench/protocol_floor.cpp), `systemctl is-active` of the same 10
# units and `busctl` making the same ListUnits call, on a real (contained)
# systemd manager listing about 230 and 2,030 units.
#
# Times on a shared machine drift by 2x within an hour, so the figures are
# ratios taken within paired rounds (every command once per round, in a
# shuffled order; bench/paired_rounds.py) and their medians over ROUNDS
# rounds (default 200). Prints a Markdown table. Needs root (the contained
# manager) and the package (scripts/package.sh, built first when missing).
# Knobs: SIZES ("230 2030"), ROUNDS.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

SIZES=${SIZES:-230 2030}
ROUNDS=${ROUNDS:-200}
ensure_packages "${BUILD_PACKAGES[@]}" lld "${BUS_PACKAGES[@]}" systemd libsystemd-dev \
    libbenchmark-dev pkg-config
build "$VALMOND_ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DVALMOND_BENCH=ON -DVALMOND_TESTS=OFF \
    >/dev/null
[ -n "$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb 2>/dev/null)" ] ||
    bash "$VALMOND_ROOT/scripts/package.sh" >/dev/null
CSD=$VALMOND_ROOT/tests/fixtures/contained-systemd.sh

WORK=$(mktemp -d /tmp/valmond-bench.XXXXXX)
export TMPDIR=$WORK
# The state file on a tmpfs, as under /run where it lives by default.
STATE_DIR=$(mktemp -d /dev/shm/valmond-bench.XXXXXX)
cleanup() {
    [ -z "${CSD_DIR:-}" ] || bash "$CSD" stop >/dev/null 2>&1 || true
    rm -rf "$WORK" "$STATE_DIR"
}
trap cleanup EXIT

dpkg-deb -x "$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb | head -n 1)" "$WORK/deb"
PACKAGED=$WORK/deb/usr/bin/valmond
STATIC=$VALMOND_ROOT/build/bench/cmd/valmond/valmond
FLOOR=$VALMOND_ROOT/build/bench/bench/protocol_floor

eval "$(bash "$CSD" start 2>/dev/null)"
base=$(bash "$CSD" count) have=0
names=()
for i in $(seq 1 10); do names+=("$(printf 'bench-%04d.service' "$i")"); done
units=$(IFS=,; echo "${names[*]}")

echo "machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d); $ROUNDS paired rounds per size"
echo "command: ROUNDS=$ROUNDS SIZES=\"$SIZES\" bash bench/paired.sh"
echo
echo "| units listed | command | median ms | page faults | time / floor | faults / floor | time / is-active |"
echo "|---|---|---|---|---|---|---|"
for size in $SIZES; do
    need=$((size - base))
    if [ "$need" -gt "$have" ]; then
        bash "$CSD" bulk bench "$need" active >/dev/null 2>&1
        have=$need
    fi
    listed=$(bash "$CSD" count)
    rm -f "$STATE_DIR"/*
    XDG_RUNTIME_DIR=$CSD_XDG_RUNTIME_DIR python3 "$VALMOND_ROOT/bench/paired_rounds.py" "$ROUNDS" floor \
        "floor=$FLOOR" \
        "static=$STATIC --units=$units --state-file=$STATE_DIR/static.json" \
        "packaged=$PACKAGED --units=$units --state-file=$STATE_DIR/packaged.json" \
        "is-active=systemctl --user is-active ${names[*]}" \
        "busctl=busctl --address=$DBUS_SYSTEM_BUS_ADDRESS call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ListUnits" \
        >"$WORK/paired-$size.json" </dev/null
    python3 - "$WORK/paired-$size.json" "$listed" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
for name in ["floor", "static", "packaged", "is-active", "busctl"]:
    r = data["results"][name]
    ratio = lambda other, what: "1.00" if other == name else "%.2f" % r["ratios"][other][what]
    print(f"| {sys.argv[2]} | {name} | {r['ms']:.2f} | {r['faults']:.0f} | {ratio('floor', 'time')} "
          f"| {ratio('floor', 'faults')} | {ratio('is-active', 'time')} |")
PY
done
