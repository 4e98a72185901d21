#!/usr/bin/env bash
# Compares one valmond probe of 10 units with what an operator would run
# otherwise, on the same bus and unit set:
#   systemctl --user is-active of the same 10 units, and
#   busctl call ... ListUnits (the same listing valmond asks for),
# at listings of about 200 and 2,000 units on a real (contained) systemd
# manager, 20,000 units on a stand-in (sd-bus, bench/fake_manager_sdbus) on
# dbus-daemon, and 200 units on the stand-in on dbus-broker (the bus of
# Fedora, Arch Linux and RHEL).
# Prints a Markdown table: median wall time (hyperfine), the ratio of each
# tool to valmond, peak RSS (/usr/bin/time), and valmond's instructions per
# run (callgrind, repeatable on a noisy machine).
#
# Needs root (the contained manager). Knobs: REAL_SIZES ("200 2000"),
# STANDIN_SIZES ("20000"), BROKER_SIZES ("200"), RUNS (30).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

REAL_SIZES=${REAL_SIZES-200 2000}
STANDIN_SIZES=${STANDIN_SIZES-20000}
BROKER_SIZES=${BROKER_SIZES-200}
BROKER=$VALMOND_ROOT/tests/fixtures/dbus-broker.sh
RUNS=${RUNS:-30}

ensure_packages "${BUILD_PACKAGES[@]}" "${BUS_PACKAGES[@]}" systemd dbus-broker hyperfine time valgrind \
    libsystemd-dev libbenchmark-dev pkg-config
build "$VALMOND_ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DVALMOND_BENCH=ON -DVALMOND_TESTS=OFF
VALMOND=$VALMOND_ROOT/build/bench/cmd/valmond/valmond
STANDIN=$VALMOND_ROOT/build/bench/bench/fake_manager_sdbus
CSD=$VALMOND_ROOT/tests/fixtures/contained-systemd.sh

WORK=$(mktemp -d /tmp/valmond-bench.XXXXXX)
export TMPDIR=$WORK
# The state file on a tmpfs, as under /run where it lives by default.
STATE_DIR=$(mktemp -d /dev/shm/valmond-bench.XXXXXX)
pids=()
brokers=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for b in "${brokers[@]}"; do DBB_DIR=$b bash "$BROKER" stop || true; done
    [ -z "${CSD_DIR:-}" ] || bash "$CSD" stop >/dev/null 2>&1 || true
    rm -rf "$WORK" "$STATE_DIR"
}
trap cleanup EXIT

median_ms() { # hyperfine json -> median in ms, one per command
    /usr/bin/python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["results"]: print("%.2f" % (r["median"] * 1000))' "$1"
}
peak_kib() { # max RSS over 5 runs
    local max=0 v
    for _ in 1 2 3 4 5; do
        # (the last line: time says first when the command failed)
        v=$( /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >/dev/null 2>&1; tail -n 1 "$WORK/rss")
        [ "$v" -gt "$max" ] && max=$v
    done
    echo "$max"
}
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# measure LABEL LISTED BUS XDG_RUNTIME_DIR UNIT-NAMES...
measure() {
    local label=$1 listed=$2 bus=$3 xdg=$4; shift 4
    local units; units=$(IFS=,; echo "$*")
    local state=$STATE_DIR/state.json
    local v="env DBUS_SYSTEM_BUS_ADDRESS=$bus $VALMOND --units=$units --state-file=$state"
    local s="env XDG_RUNTIME_DIR=$xdg systemctl --user is-active $*"
    local b="busctl --address=$bus call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ListUnits"
    # (hyperfine runs `env` too, for all three alike; /bin/true is the floor)
    hyperfine -N -i -w 3 -r "$RUNS" --export-json "$WORK/h.json" "$v" "$s" "$b" "env /bin/true" \
        >/dev/null 2>&1
    mapfile -t ms < <(median_ms "$WORK/h.json")
    local rv rs rb
    rv=$(peak_kib env DBUS_SYSTEM_BUS_ADDRESS="$bus" "$VALMOND" --units="$units" --state-file="$state")
    rs=$(peak_kib env XDG_RUNTIME_DIR="$xdg" systemctl --user is-active "$@")
    rb=$(peak_kib busctl --address="$bus" call org.freedesktop.systemd1 /org/freedesktop/systemd1 \
        org.freedesktop.systemd1.Manager ListUnits)
    local reply; reply=$(busctl --address="$bus" --json=short call org.freedesktop.systemd1 \
        /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager ListUnits | wc -c)
    local ir; ir=$(DBUS_SYSTEM_BUS_ADDRESS=$bus instructions "$VALMOND" --units="$units" --state-file="$state")
    ratio() { /usr/bin/python3 -c "print('%.2f' % ($1 / $2))"; }
    echo "| $label | $listed | valmond | ${ms[0]} | 1.00 | $rv | $ir |"
    echo "| $label | $listed | systemctl is-active | ${ms[1]} | $(ratio "${ms[1]}" "${ms[0]}") | $rs | |"
    echo "| $label | $listed | busctl ListUnits | ${ms[2]} | $(ratio "${ms[2]}" "${ms[0]}") | $rb | |"
    echo "| $label | $listed | /bin/true | ${ms[3]} | $(ratio "${ms[3]}" "${ms[0]}") | | |"
    echo "(listing as JSON: $reply bytes)" >&2
}

# measure_standin LABEL SIZE BUS DIR: the sd-bus stand-in with SIZE units on
# BUS, measured.
measure_standin() {
    local label=$1 size=$2 bus=$3 dir=$4 names=() i
    "$STANDIN" "$bus" "$size" >"$dir/out" &
    pids+=($!)
    for _ in $(seq 100); do grep -q ready "$dir/out" 2>/dev/null && break; sleep 0.05; done
    for i in $(seq 1 10); do names+=("$(printf 'bench-%05d.service' "$i")"); done
    measure "$label" "$size" "$bus" "$dir" "${names[@]}"
}

echo "machine: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d)"
echo
echo "| manager | units listed | tool | median ms | ratio to valmond | peak RSS KiB | valmond instructions |"
echo "|---|---|---|---|---|---|---|"

if [ -n "$REAL_SIZES" ]; then
    eval "$(bash "$CSD" start 2>/dev/null)"
    have=0 base=$(bash "$CSD" count)
    for size in $REAL_SIZES; do
        need=$(( size - base ))
        [ "$need" -gt "$have" ] && { bash "$CSD" bulk bench "$need" active >/dev/null 2>&1; have=$need; }
        names=(); for i in $(seq 1 10); do names+=("$(printf 'bench-%04d.service' "$i")"); done
        measure "systemd 252" "$(bash "$CSD" count)" "$DBUS_SYSTEM_BUS_ADDRESS" "$CSD_XDG_RUNTIME_DIR" "${names[@]}"
    done
fi

for size in $STANDIN_SIZES; do
    dir=$WORK/standin-$size; mkdir -p "$dir"
    dbus-daemon --config-file="$VALMOND_ROOT/tests/fixtures/bus.conf" --address="unix:path=$dir/bus" \
        --nofork >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
    measure_standin "sd-bus stand-in" "$size" "unix:path=$dir/bus" "$dir"
done

for size in $BROKER_SIZES; do
    dir=$WORK/broker-$size; mkdir -p "$dir"
    envs=$(TMPDIR=$dir bash "$BROKER" start)
    bus=$(sed -n "s/^export DBUS_SYSTEM_BUS_ADDRESS=//p" <<<"$envs")
    brokers+=("$(sed -n "s/^export DBB_DIR=//p" <<<"$envs")")
    measure_standin "sd-bus stand-in on dbus-broker" "$size" "$bus" "$dir"
done
