#!/usr/bin/env bash
# What users get, against the protocol floor: one valmond probe of 10 units,
# built as the Debian package builds it (taken from the package itself), as
# the static binary, and as the static binary of an earlier release
# (BASELINE), beside the least any client must do for the same listing
# (bench/protocol_floor.cpp), the static check_valmond and valmond-textfile
# making the same probe, `systemctl is-active` of the same 10 units and
# `busctl` making the same ListUnits call, on a real (contained) systemd
# manager listing about 26, 230 and 2,030 units.
#
# Times on a shared machine drift by 2x within an hour, so the figures are
# ratios taken within paired rounds (every command once per round, in a
# shuffled order; bench/paired_rounds.py) and their medians over ROUNDS
# rounds (default 200). Then, for each command, what one run costs the
# kernel (bench/run_cost.py): its system calls and its peak memory (the
# largest resident set, read at every system call). Prints Markdown tables.
# Needs root (the contained manager), git history for the baseline, and the
# package (scripts/package.sh, built first when missing).
# Knobs: SIZES ("26 230 2030"; 20030 works too, but the manager takes
# minutes to load that many), ROUNDS, BASELINE (a commit; default d191a6a,
# the 0.2.0 the speed targets are measured from; give the last release's
# to compare with it).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

SIZES=${SIZES:-26 230 2030}
BASELINE=${BASELINE:-d191a6a}
ROUNDS=${ROUNDS:-200}
ensure_packages "${BUILD_PACKAGES[@]}" lld "${BUS_PACKAGES[@]}" systemd libsystemd-dev \
    libbenchmark-dev pkg-config
build "$VALMOND_ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DVALMOND_BENCH=ON -DVALMOND_TESTS=OFF \
    >/dev/null
[ -n "$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb 2>/dev/null)" ] ||
    bash "$VALMOND_ROOT/scripts/package.sh" >/dev/null
# The baseline's static valmond, built once from its own sources.
baseline_dir=$VALMOND_ROOT/build/bench-baseline-$(git -C "$VALMOND_ROOT" rev-parse --short "$BASELINE")
if [ ! -x "$baseline_dir/build/cmd/valmond/valmond" ]; then
    mkdir -p "$baseline_dir/src"
    git -C "$VALMOND_ROOT" archive "$BASELINE" | tar -x -C "$baseline_dir/src"
    cmake -S "$baseline_dir/src" -B "$baseline_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVALMOND_TESTS=OFF >/dev/null
    cmake --build "$baseline_dir/build" --target valmond >/dev/null
fi
BASE_BIN=$baseline_dir/build/cmd/valmond/valmond
CSD=$VALMOND_ROOT/tests/fixtures/contained-systemd.sh

WORK=$(mktemp -d /tmp/valmond-bench.XXXXXX)
export TMPDIR=$WORK
# The state file where it lives by default, in a directory of root's on a
# tmpfs (/run/tarnwell on a systemd host; /run itself need not be one here).
STATE_DIR=$(mktemp -d /run/valmond-bench.XXXXXX)
mount -t tmpfs -o mode=0755,size=64m valmond-bench "$STATE_DIR"
cleanup() {
    [ -z "${CSD_DIR:-}" ] || bash "$CSD" stop >/dev/null 2>&1 || true
    umount "$STATE_DIR" 2>/dev/null || true
    rm -rf "$WORK" "$STATE_DIR"
}
trap cleanup EXIT

dpkg-deb -x "$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb | head -n 1)" "$WORK/deb"
PACKAGED=$WORK/deb/usr/bin/valmond
# Every other binary copied, as a package or an install leaves it: a file
# just as the linker wrote it (through a mapping) takes more page faults at
# every start than the same bytes copied, about 5% of a run on this
# machine, and it would cost the larger binaries more than the floor.
mkdir -p "$WORK/bin"
installed() { install -m 0755 "$1" "$WORK/bin/$2" && echo "$WORK/bin/$2"; }
STATIC=$(installed "$VALMOND_ROOT/build/bench/cmd/valmond/valmond" valmond)
CHECK=$(installed "$VALMOND_ROOT/build/bench/cmd/check_valmond/check_valmond" check_valmond)
TEXTFILE=$(installed "$VALMOND_ROOT/build/bench/cmd/valmond-textfile/valmond-textfile" valmond-textfile)
FLOOR=$(installed "$VALMOND_ROOT/build/bench/bench/protocol_floor" protocol_floor)
DYNAMIC_FLOOR=$(installed "$VALMOND_ROOT/build/bench/bench/protocol_floor_dynamic" protocol_floor_dynamic)
BASE_BIN=$(installed "$BASE_BIN" baseline-valmond)

eval "$(bash "$CSD" start 2>/dev/null)"
base=$(bash "$CSD" count) have=0
names=()
for i in $(seq 1 10); do names+=("$(printf 'bench-%04d.service' "$i")"); done
units=$(IFS=,; echo "${names[*]}")

echo "machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d); $ROUNDS paired rounds per size"
echo "command: ROUNDS=$ROUNDS SIZES=\"$SIZES\" BASELINE=$BASELINE bash bench/paired.sh"
echo "baseline: $BASELINE ($(git -C "$VALMOND_ROOT" log -1 --format=%s "$BASELINE" | cut -c1-60))"
echo
commands=(floor dynamic-floor static packaged baseline check_valmond textfile is-active busctl)
table=$WORK/table.md
echo "| units listed | command | median ms | time / floor | time / dynamic floor | time / baseline | time / is-active | system calls | peak KiB | peak / floor | peak / dynamic floor |" >"$table"
echo "|---|---|---|---|---|---|---|---|---|---|---|" >>"$table"
mkdir -p "$STATE_DIR/collector"
for size in $SIZES; do
    need=$((size - base))
    [ "$need" -ge 10 ] || need=10  # the 10 units asked for
    if [ "$need" -gt "$have" ]; then
        bash "$CSD" bulk bench "$need" active >/dev/null 2>&1
        have=$need
    fi
    # check_valmond rightly says CRITICAL for a unit still starting.
    for _ in $(seq 1 300); do
        XDG_RUNTIME_DIR=$CSD_XDG_RUNTIME_DIR systemctl --user is-active --quiet "${names[@]}" && break
        sleep 0.1
    done
    listed=$(bash "$CSD" count)
    rm -f "$STATE_DIR"/*.json "$STATE_DIR"/.*.json.* "$STATE_DIR"/collector/*
    probe="--units=$units --state-file=$STATE_DIR"
    specs=(
        "floor=$FLOOR"
        "dynamic-floor=$DYNAMIC_FLOOR"
        "static=$STATIC $probe/static.json"
        "packaged=$PACKAGED $probe/packaged.json"
        "baseline=$BASE_BIN $probe/baseline.json"
        "check_valmond=$CHECK $probe/check.json"
        "textfile=$TEXTFILE $STATE_DIR/collector $probe/textfile.json"
    )
    XDG_RUNTIME_DIR=$CSD_XDG_RUNTIME_DIR python3 "$VALMOND_ROOT/bench/paired_rounds.py" "$ROUNDS" floor \
        "${specs[@]}" \
        "is-active=systemctl --user is-active ${names[*]}" \
        "busctl=busctl --address=$DBUS_SYSTEM_BUS_ADDRESS call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ListUnits" \
        >"$WORK/paired-$size.json" </dev/null
    python3 "$VALMOND_ROOT/bench/run_cost.py" "${specs[@]}" >"$WORK/cost-$size.json" </dev/null
    python3 - "$WORK/paired-$size.json" "$WORK/cost-$size.json" "$listed" "${commands[@]}" >>"$table" <<'PY'
import json, sys
paired, cost = (json.load(open(p)) for p in sys.argv[1:3])
listed, names = sys.argv[3], sys.argv[4:]
for name in names:
    r = paired["results"][name]
    ratio = lambda other: "1.00" if other == name else "%.2f" % r["ratios"][other]["time"]
    c = cost.get(name)
    calls = "%d" % c["syscalls"] if c else ""
    peak = "%d" % c["peak_kib"] if c else ""
    peak_ratio = lambda floor: "%.2f" % (c["peak_kib"] / cost[floor]["peak_kib"]) if c else ""
    print(f"| {listed} | {name} | {r['ms']:.2f} | {ratio('floor')} | {ratio('dynamic-floor')} "
          f"| {ratio('baseline')} | {ratio('is-active')} | {calls} | {peak} "
          f"| {peak_ratio('floor')} | {peak_ratio('dynamic-floor')} |")
PY
done
cat "$table"
