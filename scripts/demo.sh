#!/usr/bin/env bash
# Builds valmond and shows a few probe runs. On a systemd host it probes the
# host's own units. Elsewhere it boots a Debian system of its own release in a container
# (systemd as PID 1, its real system bus) where the machine allows, or
# starts a demo bus with a contained systemd manager or a stand-in; then it
# flips a unit between runs and shows records, counters and exit statuses.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

phase "packages"
if [ -d /run/systemd/system ]; then
    ensure_packages "${BUILD_PACKAGES[@]}"
else
    # A booted Debian system, or a demo bus with a real contained manager
    # (systemd) or the stand-in.
    ensure_packages "${BUILD_PACKAGES[@]}" "${BUS_PACKAGES[@]}" systemd
    if [ "$(id -u)" = 0 ]; then ensure_boot_tools || true; fi
fi
phase "build"
build "$VALMOND_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DVALMOND_TESTS=OFF
VALMOND=$VALMOND_ROOT/build/release/cmd/valmond/valmond
echo "built: $VALMOND"

DEMO=$(mktemp -d /tmp/valmond-demo.XXXXXX)
CSD=$VALMOND_ROOT/tests/fixtures/contained-systemd.sh
BD=$VALMOND_ROOT/tests/fixtures/booted-debian.sh
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -z "${CSD_DIR:-}" ] || TMPDIR=$DEMO bash "$CSD" stop >/dev/null 2>&1 || true
    [ -z "${BD_DIR:-}" ] || bash "$BD" stop >/dev/null 2>&1 || true
    rm -rf "$DEMO"
}
trap cleanup EXIT

if [ -d /run/systemd/system ]; then
    phase "probe: this systemd host's dbus.service and systemd-journald.service"
    set +e
    "$VALMOND" --units=dbus.service,systemd-journald.service --state-file="$DEMO/state.json" 2>&1
    status=$?
    echo "exit status: $status"; echo "state file: $(cat "$DEMO/state.json")"
    echo "== verdict: built and probed this host's units (exit status $status)"
    exit 0
fi

# valmond and its state file where the probes run: here, or inside the
# booted system.
valmond() { "$VALMOND" "$@"; }
state_file=$DEMO/state.json
show_state() { cat "$state_file"; }

# A booted Debian system of the host's own release, where the machine can boot one (root, cgroup2,
# mmdebstrap and systemd-nspawn); its root file system is made once (about
# a minute) and kept in build/booted-roots.
# Where it cannot, it says why in one line (cannot_boot), and the demo falls
# back to a contained manager or a stand-in.
export BD_SUITE
BD_SUITE=$HOST_RELEASE
release="Debian $HOST_RELEASE_NUMBER"
cannot_boot() { echo "demo system: no booted Debian system here: $*"; return 1; }
booted_system() {
    [ "$(id -u)" = 0 ] || cannot_boot "not root"
    grep -qw cgroup2 /proc/filesystems || cannot_boot "the kernel has no cgroup2"
    command -v mmdebstrap >/dev/null || cannot_boot "no mmdebstrap"
    command -v systemd-nspawn >/dev/null || cannot_boot "no systemd-nspawn"
    local root=$VALMOND_ROOT/build/booted-roots/demo-$BD_SUITE envs
    if [ ! -e "$root/.complete" ]; then
        echo "making a $release root file system in ${root#"$VALMOND_ROOT"/} (once)"
        rm -rf "$root"
        mkdir -p "$(dirname "$root")"
        bash "$BD" mkroot "$root" >"$DEMO/mkroot.log" 2>&1 ||
            cannot_boot "making its root failed: $(tail -n 1 "$DEMO/mkroot.log")"
        touch "$root/.complete"
    fi
    envs=$(TMPDIR=$DEMO bash "$BD" start "$root" --ephemeral 2>"$DEMO/boot.log") ||
        cannot_boot "booting failed: $(grep -v '^\s*$' "$DEMO/boot.log" | tail -n 1)"
    eval "$envs"
    X() { bash "$BD" exec "$@"; }
    X sh -c 'cat > /usr/local/bin/valmond && chmod 755 /usr/local/bin/valmond' <"$VALMOND"
    X sh -ec 'for unit in web db; do printf "[Service]\nType=exec\nExecStart=/bin/sleep infinity\n" \
        > /etc/systemd/system/$unit.service; done
        systemctl daemon-reload; systemctl start web.service db.service'
}

phase "demo system"

# A real systemd manager, contained in its own cgroup and mount namespace,
# where the machine allows it (root, cgroup2, systemd installed).
real_manager() {
    [ "$(id -u)" = 0 ] && [ -x /usr/lib/systemd/systemd ] && command -v dbus-daemon >/dev/null &&
        { [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ] ||
          [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; }
}

if booted_system; then
    echo "demo system: a booted $release system (systemd $(X systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') as PID 1, $(X systemctl show -p Id --value dbus.service) as its system bus), in a container; units change state for real"
    set_web() {
        if [ "$1" = active ]; then X systemctl start web.service; else X systemctl kill --signal=KILL web.service; fi
        for _ in $(seq 50); do [ "$(X systemctl is-active web.service)" = "$1" ] && break; sleep 0.1; done
    }
    valmond() { X /usr/local/bin/valmond "$@"; }
    state_file=/var/tmp/state.json
    show_state() { X cat "$state_file"; }
    DEMO_MANAGER="a booted $release system"
elif real_manager && envs=$(TMPDIR=$DEMO bash "$CSD" start 2>/dev/null); then
    eval "$envs"
    echo "demo bus: $DBUS_SYSTEM_BUS_ADDRESS (a real systemd $(/usr/lib/systemd/systemd --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') manager, contained; units change state for real)"
    TMPDIR=$DEMO bash "$CSD" unit db active >/dev/null
    set_web() { TMPDIR=$DEMO bash "$CSD" unit web "$1" >/dev/null; }
    DEMO_MANAGER="a real contained systemd manager"
else
    dbus-daemon --config-file="$VALMOND_ROOT/tests/fixtures/bus.conf" \
        --address="unix:path=$DEMO/bus" --nofork --print-address >"$DEMO/bus.out" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$DEMO/bus" ] && break; sleep 0.05; done
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$DEMO/bus
    set_web() {
        printf '{"units": [["db.service", "active"], ["web.service", "%s"]]}\n' "$1" >"$DEMO/control"
    }
    set_web active
    /usr/bin/python3 "$VALMOND_ROOT/tests/fixtures/fake_manager.py" "$DBUS_SYSTEM_BUS_ADDRESS" \
        "$DEMO/control" >"$DEMO/manager.out" &
    pids+=($!)
    for _ in $(seq 200); do grep -q ready "$DEMO/manager.out" 2>/dev/null && break; sleep 0.05; done
    echo "demo bus: $DBUS_SYSTEM_BUS_ADDRESS (a stand-in systemd manager; no systemd runs here)"
    DEMO_MANAGER="the stand-in manager"
fi

# probe STATE WHY: sets web.service to STATE, says what to look for, probes.
probe() {
    set_web "$1"
    echo
    echo "--- web.service is $1: $2"
    echo "\$ valmond --units=web.service,db.service,gone.service --failure-threshold=2 --state-file=$state_file"
    set +e
    valmond --units=web.service,db.service,gone.service --failure-threshold=2 \
        --state-file="$state_file" 2>&1
    local status=$?
    echo "exit status: $status"
    set -e
    echo "state file: $(show_state)"
    statuses+=("$status")
}
statuses=()
echo "gone.service is named but not listed by systemd: never seen active, so never counted or reported."
probe active "no state file yet, so the ERROR record says it could not be loaded; every unit starts afresh."
probe failed "it was active last time, so this first failure is counted (1 of 2)."
probe failed "second failure in a row reaches the threshold: declared failed, exit status 1."
probe failed "still failed, but this run of failures was already declared: nothing is logged, exit status 0."
probe active "its counter is back to 0 and the next failure counts anew."

# The statuses the counting rule gives for the five runs above.
if [ "${statuses[*]}" = "0 0 1 0 0" ]; then
    echo "== verdict: built; five probes on $DEMO_MANAGER ended as the counting rule says (exit statuses ${statuses[*]})"
else
    echo "== verdict: FAILED: exit statuses ${statuses[*]}, expected 0 0 1 0 0"
    exit 1
fi
