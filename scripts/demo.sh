#!/usr/bin/env bash
# Builds valmond and shows a few probe runs. On a systemd host it probes the
# host's own units; elsewhere it starts a demo bus with a stand-in systemd
# manager, flips a unit between runs and shows records, counters and exit
# statuses.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${BUS_PACKAGES[@]}"
build "$VALMOND_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DVALMOND_TESTS=OFF
VALMOND=$VALMOND_ROOT/build/release/cmd/valmond/valmond

if [ -d /run/systemd/system ]; then
    echo "systemd host: probing dbus.service and systemd-journald.service"
    state=$(mktemp -d)/state.json
    set +e
    "$VALMOND" --units=dbus.service,systemd-journald.service --state-file="$state" 2>&1
    echo "exit status: $?"; echo "state file: $(cat "$state")"
    exit 0
fi

DEMO=$(mktemp -d /tmp/valmond-demo.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$DEMO"; }
trap cleanup EXIT

dbus-daemon --config-file="$VALMOND_ROOT/tests/fixtures/bus.conf" \
    --address="unix:path=$DEMO/bus" --nofork --print-address >"$DEMO/bus.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -S "$DEMO/bus" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$DEMO/bus

listing() { # web.service's state
    printf '{"units": [["db.service", "active"], ["web.service", "%s"]]}\n' "$1" >"$DEMO/control"
}
listing active
/usr/bin/python3 "$VALMOND_ROOT/tests/fixtures/fake_manager.py" "$DBUS_SYSTEM_BUS_ADDRESS" \
    "$DEMO/control" >"$DEMO/manager.out" &
pids+=($!)
for _ in $(seq 200); do grep -q ready "$DEMO/manager.out" 2>/dev/null && break; sleep 0.05; done

echo "demo bus: $DBUS_SYSTEM_BUS_ADDRESS (a stand-in systemd manager; no systemd runs here)"
probe() {
    listing "$1"
    echo
    echo "--- web.service is $1"
    echo "\$ valmond --units=web.service,db.service,gone.service --failure-threshold=2 --state-file=$DEMO/state.json"
    set +e
    "$VALMOND" --units=web.service,db.service,gone.service --failure-threshold=2 \
        --state-file="$DEMO/state.json" 2>&1
    echo "exit status: $?"
    set -e
    echo "state file: $(cat "$DEMO/state.json")"
}
probe active
probe failed
probe failed
probe failed
probe active
