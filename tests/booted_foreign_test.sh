#!/usr/bin/env bash
# The package of another architecture on a booted Debian system of that
# architecture: its systemd as PID 1 and every other program run by
# qemu-user, the architecture registered in a binfmt_misc of a user
# namespace of this test's own (in_private_binfmt), never the machine's.
# The package's valmond, run as root over the booted system's bus, counts a
# watched unit 0 1 -1 -1 with a threshold of 2 and declares it failed once;
# its check_valmond holds the declaration until the unit is active again.
#   booted_foreign_test.sh ARCH SUITE DEB
# e.g. booted_foreign_test.sh arm64 bookworm build/deb-arm64/valmond_0.4.5_arm64.deb
# (Debian 13's systemd spawns no service under Debian 12's qemu-user.)
# The root (systemd, dbus) is made once under build/booted-roots/SUITE-ARCH
# and booted from a copy. Under qemu-user the shipped valmond.service cannot
# start: its sandbox's network namespace and system call filter are what
# qemu-user does not emulate (225/NETWORK); the units are tested on the
# machine's own architecture, booted and by autopkgtest.
set -uo pipefail
arch=$1 suite=$2 deb=$3
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$src/scripts/lib.sh"
qemu=$(qemu_for "$arch") || exit 2
[ -f "$deb" ] || { echo "FAIL - no package $deb"; exit 1; }

if [ -z "${VALMOND_INSIDE_BINFMT:-}" ]; then
    ensure_packages mmdebstrap arch-test qemu-user-static systemd-container util-linux
    roots=$src/build/booted-roots
    root=$roots/$suite-$arch
    mkdir -p "$roots"
    # Made once, whole or not at all, from the main archive alone (a
    # release's security archive may lack the architecture's packages).
    if [ ! -e "$root/.complete" ]; then
        rm -rf "$root.new"
        echo "making the $suite $arch root (log: build/booted-roots/$suite-$arch.log)"
        in_private_binfmt "$qemu" unshare --pid --fork --mount-proc \
            mmdebstrap --mode=root --arch="$arch" --variant=minbase --include=systemd,systemd-sysv,dbus,procps \
            "$suite" "$root.new" "deb $(debian_mirror) $suite main" >"$roots/$suite-$arch.log" 2>&1 ||
            { tail -n 20 "$roots/$suite-$arch.log"; echo "FAIL - making the $suite $arch root"; exit 1; }
        touch "$root.new/.complete"
        mv "$root.new" "$root"
    fi
    # A copy is booted, not the root itself under an overlay: dpkg renames
    # directories, which an overlay mounted in a user namespace refuses
    # (EXDEV).
    work=$(mktemp -d /var/tmp/valmond-foreign.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    cp -a "$root" "$work/root"
    VALMOND_INSIDE_BINFMT=1 in_private_binfmt "$qemu" bash "$0" "$arch" "$suite" "$deb" "$work"
    exit
fi

# ---------------------------------------------------------------- inside
work=$4
BD=$src/tests/fixtures/booted-debian.sh
export TMPDIR=$work
. "$src/tests/fixtures/results.sh"
X() { bash "$BD" exec "$@"; }
# The emulated systemd does not halt on the signal that asks it to, so
# the stop kills it after a few seconds.
export BD_STOP_TIMEOUT=3
envs=$(BD_START_TIMEOUT=300 bash "$BD" start "$work/root" 2>"$work/start.log") ||
    { cat "$work/start.log"; echo "FAIL - booting the $suite $arch system"; exit 1; }
eval "$envs"
trap 'bash "$BD" stop >/dev/null 2>&1' EXIT
check "booted: $(X uname -m), systemd as PID 1 ($(X systemctl is-system-running))" \
    [ "$(X cat /proc/1/comm)" = systemd ]
X sh -c 'cat > /var/tmp/valmond.deb' <"$deb"
check "dpkg -i $(basename "$deb")" X sh -c 'dpkg -i /var/tmp/valmond.deb >/dev/null'
X sh -ec 'printf "[Service]\nType=exec\nExecStart=/bin/sleep infinity\n" > /etc/systemd/system/watched.service
    systemctl daemon-reload
    systemctl start watched.service'

probe() {
    X sh -c '/usr/bin/valmond --units=watched.service --failure-threshold=2 --state-file=/var/tmp/s.json 2>>/var/tmp/records
        echo "$? $(cat /var/tmp/s.json)"'
}
plugin() {
    X sh -c 'out=$(/usr/lib/nagios/plugins/check_valmond --units=watched.service --failure-threshold=1 \
        --state-file=/var/tmp/p.json 2>/dev/null); echo "$? ${out%% |*}"'
}
# step: one probe; its counter is added to $counters.
counters=()
step() {
    local got
    got=$(probe)
    counters+=("$(sed 's/.*"watched.service":\(-\{0,1\}[0-9]*\).*/\1/' <<<"$got")")
    echo "       run: exit ${got%% *}, ${got#* }"
}
step
p1=$(plugin)
X systemctl kill --signal=KILL watched.service
for _ in $(seq 100); do [ "$(X systemctl is-active watched.service)" = failed ] && break; sleep 0.1; done
step
p2=$(plugin)
step; step
declared=$(X grep -c 'INFO qel.valmond treat unit as failed {"unit": "watched.service"' /var/tmp/records)
check "counters ${counters[*]}, as on any machine: 0 1 -1 -1" [ "${counters[*]}" = "0 1 -1 -1" ]
check "declared failed once: $declared" [ "$declared" = 1 ]
X systemctl start watched.service
p3=$(plugin)
check "check_valmond: $p1 / $p2 / $p3" [ "$p1|$p2|$p3" = \
    "0 VALMOND OK - no unit declared failed|2 VALMOND CRITICAL - declared failed: watched.service|0 VALMOND OK - no unit declared failed" ]
echo "$arch on $suite: $pass passed, $fail failed"
[ "$fail" = 0 ]
