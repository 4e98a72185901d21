#!/usr/bin/env bash
# Writes cmd/valmond/valmond.order, cmd/check_valmond/check_valmond.order
# and cmd/valmond-textfile/valmond-textfile.order: every function a run of
# each program executes, for the linker to lay side by side (see
# VALMOND_LINK_ORDER in CMakeLists.txt). A run is over in milliseconds, most of them spent
# starting up, and on a virtual machine each page of code first touched
# costs a page fault of several microseconds: executed code spread over the
# whole binary costs about a tenth of a run.
#
# The functions are taken from callgrind runs of the static build against a
# contained systemd manager, covering a first run (no state file yet), runs
# that count, log and declare a unit failed, and one whose listing fails.
# Run it as root after changes that rename or add functions on that path;
# the test `link_order` says when the list has gone stale.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" valgrind systemd dbus-daemon util-linux
dir=$VALMOND_ROOT/build/link-order
build "$dir" -DCMAKE_BUILD_TYPE=Release -DVALMOND_TESTS=OFF -DVALMOND_LINK_ORDER=OFF >/dev/null
valmond=$dir/cmd/valmond/valmond
check_valmond=$dir/cmd/check_valmond/check_valmond
textfile=$dir/cmd/valmond-textfile/valmond-textfile
CSD=$VALMOND_ROOT/tests/fixtures/contained-systemd.sh

work=$(mktemp -d /tmp/valmond-link-order.XXXXXX)
export TMPDIR=$work
cleanup() {
    [ -z "${CSD_DIR:-}" ] || bash "$CSD" stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
eval "$(bash "$CSD" start 2>/dev/null)"
bash "$CSD" bulk order 20 active >/dev/null 2>&1
bash "$CSD" unit order-failing.service failed exited >/dev/null 2>&1

mkdir -p "$work/state"
state=$work/state/valmond-state.json
units=order-0001.service,order-0002.service,order-failing.service,order-absent.service
quiet_units=order-0001.service,order-0002.service
# profile NAME PROGRAM ARGS...: one run of PROGRAM, its functions kept as NAME's.
profile() {
    local name=$1
    shift
    mkdir -p "$work/$name"
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$name/run-%p.out" \
        "$@" >/dev/null 2>&1 || true
}
# profile_waiting NAME PROGRAM ARGS...: profile, with the manager held still
# for a moment. Under valgrind a reply is always there before it is read; a
# real run waits for it, and so does this one.
profile_waiting() {
    kill -STOP "$CSD_MANAGER_PID"
    (sleep 1 && kill -CONT "$CSD_MANAGER_PID") &
    profile "$@"
    wait
}
# runs NAME PROGRAM [FIRST_ARGS...]: the runs a program makes in its life, each
# of them profiled; an ordinary one (every unit active, the state file there,
# the reply waited for) as NAME-ordinary.
runs() {
    local name=$1
    shift
    rm -f "$state"
    "$@" --units="$quiet_units" --state-file="$state" >/dev/null 2>&1 || true
    profile_waiting "$name-ordinary" "$@" --units="$quiet_units" --state-file="$state"
    rm -f "$state"
    profile "$name" "$@" --units="$units" --state-file="$state"  # the first: no state file yet
    echo '{"units":{"order-failing.service":0,"order-absent.service":1}}' >"$state"
    profile "$name" "$@" --units="$units" --state-file="$state" --failure-threshold=2
    profile_waiting "$name" "$@" --units="$units" --state-file="$state"
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/nothing-here \
        profile "$name" "$@" --units="$units" --state-file="$state"
}
mkdir -p "$work/collector"
runs valmond "$valmond"
runs check_valmond "$check_valmond"
runs textfile "$textfile" "$work/collector"

# executed DIR: the functions the runs profiled in DIR executed, one a line.
executed() {
    # "fn=(id) name" names a function once; later mentions give the id alone.
    sed -n -E 's/^c?fn=\([0-9]+\) (.+)$/\1/p' "$1"/run-*.out |
        sed -E "s/'[0-9]+$//" | grep -v -E '^(0x[0-9a-f]+|\(below main\))$' | LC_ALL=C sort -u
}
# order NAME FILE: writes the functions NAME's runs executed to FILE, those of
# an ordinary run first, so that the code such a run executes is the least
# span it can be.
order() {
    executed "$work/$1-ordinary" >"$work/$1.ordinary"
    {
        echo "# The functions a $1 run executes, laid side by side by the linker:"
        echo "# an ordinary run's first, then those only other runs execute."
        echo "# Made by scripts/link-order.sh; one mangled name per line."
        cat "$work/$1.ordinary"
        executed "$work/$1" | LC_ALL=C comm -23 - "$work/$1.ordinary"
    } >"$VALMOND_ROOT/$2"
    echo "wrote $2: $(grep -vc '^#' "$VALMOND_ROOT/$2") functions," \
        "$(wc -l <"$work/$1.ordinary") of them an ordinary run's"
}
order valmond cmd/valmond/valmond.order
order check_valmond cmd/check_valmond/check_valmond.order
order textfile cmd/valmond-textfile/valmond-textfile.order
