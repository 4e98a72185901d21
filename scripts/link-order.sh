#!/usr/bin/env bash
# Writes cmd/valmond/valmond.order, cmd/check_valmond/check_valmond.order
# and cmd/valmond-textfile/valmond-textfile.order: every function a run of
# each program executes, for the linker to lay side by side (see
# VALMOND_LINK_ORDER in CMakeLists.txt), and the read-only data an ordinary
# run reads, laid at the front of the rest. A run is over in milliseconds,
# most of them spent starting up, and on a virtual machine each page of code
# first touched costs a page fault of several microseconds: executed code
# spread over the whole binary costs about a tenth of a run.
#
# The functions are taken from callgrind runs of the static build against a
# contained systemd manager, covering a first run (no state file yet), runs
# that count, log and declare a unit failed, and one whose listing fails.
# The ordinary run is also made natively under gdb, which sees what
# valgrind's processor hides (scripts/native_functions.py), and traced for
# the read-only data it reads (scripts/read_data.py). The build profiled is
# linked as the shipped ones are (lld, the current lists), so that the names
# are the linker's: a static ld.bfd link names an indirect function's
# resolver after the function, and keeps other copies of the templates both
# instantiate.
# Run it as root after changes that rename or add functions on that path;
# the test `link_order` says when the list has gone stale.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" valgrind gdb systemd dbus-daemon util-linux
dir=$VALMOND_ROOT/build/link-order
build "$dir" -DCMAKE_BUILD_TYPE=Release -DVALMOND_TESTS=OFF >/dev/null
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
# waiting COMMAND...: COMMAND, with the manager held still for a moment.
# Under valgrind or gdb a reply is always there before it is read; a real
# run waits for it, and so does this one.
waiting() {
    kill -STOP "$CSD_MANAGER_PID"
    (sleep 1 && kill -CONT "$CSD_MANAGER_PID") &
    "$@"
    wait
}
# native NAME PROGRAM ARGS...: the functions one run of PROGRAM executes on
# this machine, as NAME.native (native_functions.py says how it differs from
# what callgrind sees).
native() {
    local name=$1
    shift
    NATIVE_FUNCTIONS_OUT=$work/$name.native gdb -q -batch \
        -x "$VALMOND_ROOT/scripts/native_functions.py" --args "$@" >/dev/null 2>&1 || true
}
# trace NAME PROGRAM ARGS...: the memory one run of PROGRAM reads, as
# NAME.trace (read_data.py names the read-only data in it).
trace() {
    local name=$1
    shift
    valgrind --tool=lackey --trace-mem=yes --log-file="$work/$name.trace" "$@" >/dev/null 2>&1 ||
        true
}
# runs NAME PROGRAM [FIRST_ARGS...]: the runs a program makes in its life, each
# of them profiled; an ordinary one (every unit active, the state file there,
# the reply waited for) as NAME-ordinary, also run natively and its reads
# traced.
runs() {
    local name=$1
    shift
    rm -f "$state"
    "$@" --units="$quiet_units" --state-file="$state" >/dev/null 2>&1 || true
    waiting profile "$name-ordinary" "$@" --units="$quiet_units" --state-file="$state"
    waiting native "$name-ordinary" "$@" --units="$quiet_units" --state-file="$state"
    trace "$name-ordinary" "$@" --units="$quiet_units" --state-file="$state"
    rm -f "$state"
    profile "$name" "$@" --units="$units" --state-file="$state"  # the first: no state file yet
    echo '{"units":{"order-failing.service":0,"order-absent.service":1}}' >"$state"
    profile "$name" "$@" --units="$units" --state-file="$state" --failure-threshold=2
    waiting profile "$name" "$@" --units="$units" --state-file="$state"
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
# siblings PROGRAM LIST: of the functions the file LIST names, the x86-64 C
# library's string and memory routines in their AVX2 form, the EVEX and
# AVX-512 forms PROGRAM holds. Under valgrind, which offers no AVX-512,
# the library picks the AVX2 ones; on a processor with AVX-512 it picks
# these, which would otherwise lie scattered where the library's objects
# fell, each on a page of its own. Those LIST names already are left out.
siblings() {
    nm --defined-only "$1" | awk '{ print $NF }' | LC_ALL=C sort -u >"$work/defined"
    sed -n -E 's/^(__[a-z0-9]+(_chk)?)_avx2?(_[a-z0-9_]+)?$/\1_evex\3\n\1_avx512\3/p' "$2" |
        LC_ALL=C sort -u | LC_ALL=C comm -12 - "$work/defined" | LC_ALL=C comm -23 - "$2"
}
# order NAME PROGRAM FILE: writes the functions NAME's runs executed to FILE,
# those of an ordinary run first, so that the code such a run executes is
# the least span it can be; then the read-only data an ordinary run of
# PROGRAM reads, which the linker lays at the front of theirs.
order() {
    { executed "$work/$1-ordinary" && cat "$work/$1-ordinary.native"; } | LC_ALL=C sort -u \
        >"$work/$1.ordinary"
    python3 "$VALMOND_ROOT/scripts/read_data.py" "$2" "$work/$1-ordinary.trace" >"$work/$1.data"
    {
        echo "# The functions a $1 run executes, laid side by side by the linker:"
        echo "# an ordinary run's first, then those only other runs execute."
        echo "# Made by scripts/link-order.sh; one mangled name per line."
        cat "$work/$1.ordinary"
        siblings "$2" "$work/$1.ordinary"
        executed "$work/$1" | LC_ALL=C comm -23 - "$work/$1.ordinary"
        echo "$DATA_MARK"
        cat "$work/$1.data"
    } >"$VALMOND_ROOT/$3"
    echo "wrote $3: $(sed "/^$DATA_MARK\$/q" "$VALMOND_ROOT/$3" | grep -vc '^#') functions," \
        "$(grep -c . "$work/$1.ordinary") of them an ordinary run's;" \
        "$(grep -c . "$work/$1.data") read-only objects"
}
# What link_order_check.py takes as the end of the functions.
DATA_MARK="# The read-only data an ordinary run reads, first read first."
order valmond "$valmond" cmd/valmond/valmond.order
order check_valmond "$check_valmond" cmd/check_valmond/check_valmond.order
order textfile "$textfile" cmd/valmond-textfile/valmond-textfile.order
