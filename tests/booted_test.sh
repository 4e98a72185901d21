#!/usr/bin/env bash
# The Debian package where users run it: a booted Debian 12 or 13 system
# (systemd as PID 1 in system mode, the system bus with its default policy),
# the package installed with dpkg, the shipped files unchanged. Run by
# ctest, once per release and system bus:
#   booted_test.sh bookworm|trixie dbus-daemon|dbus-broker BUILD_DIR
# The root file system for each bus is built once per build directory
# (BUILD_DIR/booted-roots) and booted ephemeral, so every run starts from the
# same clean system; the reboot case boots a copy of it. Needs root, cgroup2,
# mmdebstrap, systemd-container and the package that scripts/package.sh
# builds (build/deb); where something is missing it skips saying what, and
# fails instead where VALMOND_REQUIRE_ALL is set.
set -uo pipefail
suite=$1 bus=$2 build=$3
flags=()
[ "$bus" = dbus-broker ] && flags=(--broker)
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" "$bus" "$build" "${flags[@]}"

# ---------------------------------------------------------------- the cases
# (--allow-bpf: IPAddressDeny= and DevicePolicy= are enforced inside)
boot "$root" --ephemeral --allow-bpf
{ X sh -c '[ "$(cat /proc/1/comm)" = systemd ] && ! tr "\0" "\n" </proc/1/cmdline | grep -qx -- --user'; }
verdict $? "booted: systemd is PID 1 in system mode, $(X systemctl is-system-running)"
bus_unit=$(X systemctl show -p Id --value dbus.service)
want_unit=dbus.service
[ "$bus" = dbus-broker ] && want_unit=dbus-broker.service
check "the system bus is $bus_unit" [ "$bus_unit" = "$want_unit" ]

# -- The package as a user installs it.
install_package
watch_unit
# The units named in /etc/default/valmond, and the shipped OnFailure=
# example enabled, as the docs tell an operator.
X sh -ec '
mkdir -p /etc/systemd/system/valmond.service.d
printf "[Unit]\nOnFailure=valmond-failed.service\n" > /etc/systemd/system/valmond.service.d/on-failure.conf
systemctl daemon-reload
sed -i "s/^VALMOND_ARGS=.*/VALMOND_ARGS=\"--units=watched.service --failure-threshold=2\"/" /etc/default/valmond'

run_service() { X systemctl start valmond.service 2>/dev/null; X systemctl show -p ExecMainStatus --value valmond.service; }
state() { X cat /run/tarnwell/valmond-state.json 2>/dev/null; }
declared() { X journalctl -b -u valmond.service -o cat | grep -c 'treat unit as failed'; }
reported() { X journalctl -b -u valmond-failed.service -o cat | grep -c "$1"; }

res=$(run_service)
{ [ "$res" = 0 ] && [ "$(state)" = '{"units":{"watched.service":0}}' ]; }
verdict $? "run 1, watched.service active: exit $res, state $(state)"
X systemctl kill --signal=KILL watched.service
for _ in $(seq 50); do [ "$(X systemctl is-active watched.service)" = failed ] && break; sleep 0.1; done
res=$(run_service)
{ [ "$res" = 0 ] && [ "$(state)" = '{"units":{"watched.service":1}}' ]; }
verdict $? "run 2, watched.service failed (SIGKILL): exit $res, state $(state)"
res=$(run_service)
{ [ "$res" = 1 ] && [ "$(X systemctl is-failed valmond.service)" = failed ] &&
    [ "$(state)" = '{"units":{"watched.service":-1}}' ]; }
verdict $? "run 3, the threshold: exit $res, valmond.service $(X systemctl is-failed valmond.service), state $(state)"
res=$(run_service),$(run_service)
check "runs 4 and 5, still failed: exits $res, valmond.service $(X systemctl is-active valmond.service)" \
    [ "$res" = 0,0 ]
check "the journal holds the declaration once: $(declared)" [ "$(declared)" = 1 ]
X sh -c 'journalctl -b -u valmond.service -o cat | grep qel.valmond' | sed 's/^/       /'
for _ in $(seq 50); do [ "$(reported 'declared a unit failed')" -ge 1 ] && break; sleep 0.1; done
{ [ "$(reported 'declared a unit failed')" = 1 ] && [ "$(reported 'probe itself failed')" = 0 ]; }
verdict $? "OnFailure: valmond-failed.service reported the declaration: $(reported 'declared a unit failed')"
warned=$(X journalctl -b -u valmond-failed.service -p warning -o cat | grep -c 'declared a unit failed')
check "OnFailure: the declaration reported at priority warning ($warned)" [ "$warned" = 1 ]
check "the state directory /run/tarnwell is kept between runs, mode $(X stat -c %a /run/tarnwell)" \
    [ "$(X stat -c %a /run/tarnwell)" = 700 ]

# -- OnFailure tells a broken probe from a declaration: a spawn failure.
X sh -ec 'printf "[Service]\nReadWritePaths=/var/lib/valmond-missing\n" \
    > /etc/systemd/system/valmond.service.d/broken.conf; systemctl daemon-reload'
res=$(run_service)
for _ in $(seq 50); do [ "$(reported 'probe itself failed')" -ge 1 ] && break; sleep 0.1; done
line=$(X journalctl -b -u valmond-failed.service -p err -o cat | grep 'probe itself failed')
{ [ "$res" = 226 ] && [ "$line" = "the valmond probe itself failed: exit-code, exited 226; see journalctl -u valmond.service" ]; }
verdict $? "OnFailure on a spawn failure ($res): $line"
# Ten failures in a row, each reported (no start limit, no line lost).
for _ in $(seq 10); do
    before=$(reported 'probe itself failed')
    run_service >/dev/null
    for _ in $(seq 50); do [ "$(reported 'probe itself failed')" -gt "$before" ] && break; sleep 0.1; done
done
check "OnFailure reported each of ten more failures: $(reported 'probe itself failed') reports" \
    [ "$(reported 'probe itself failed')" = 11 ]
X sh -ec 'rm /etc/systemd/system/valmond.service.d/broken.conf; systemctl daemon-reload; systemctl reset-failed valmond.service'

# -- The journal files each record at its level's priority.
X sh -ec 'printf "[Service]\nExecStart=\nExecStart=/usr/bin/valmond --units=watched.service --state-file=/run/tarnwell/none/\n" \
    > /etc/systemd/system/valmond.service.d/error.conf; systemctl daemon-reload'
run_service >/dev/null
X sh -ec 'rm /etc/systemd/system/valmond.service.d/error.conf; systemctl daemon-reload'
errors=$(X journalctl -b -u valmond.service -p err -o cat | grep -c '^[0-9TZ:.+-]* ERROR qel.valmond failed to load state')
infos=$(X journalctl -b -u valmond.service -p err -o cat | grep -c ' INFO qel.valmond')
check "journalctl -p err: $errors ERROR record, $infos INFO records, stored as written" \
    [ "$errors" = 1 ] && [ "$infos" = 0 ]

# -- An ordinary user: the system bus under its default policy, a state
# file of its own.
nobody_run() {
    X runuser -u nobody -- /usr/bin/valmond --units=watched.service,systemd-journald.service \
        --state-file=/tmp/nobody/state.json 2>&1
}
out=$(nobody_run); out2=$(nobody_run)
{ [ "$(X cat /tmp/nobody/state.json)" = '{"units":{"systemd-journald.service":0,"watched.service":-1}}' ] &&
    [ "$(X stat -c %U /tmp/nobody/state.json)" = nobody ] &&
    [ "$(grep -c qel.valmond <<<"$out")" = 1 ] && grep -q 'failed to load state.*no such file' <<<"$out" &&
    [ -z "$out2" ]; }
verdict $? "nobody lists over the system bus and counts: $(X cat /tmp/nobody/state.json), owner $(X stat -c %U /tmp/nobody/state.json)"

# -- The root fallback: no system bus, systemd's private socket.
X systemctl stop dbus.socket dbus.service
fallback=$(X sh -c '/usr/bin/valmond --units=watched.service,systemd-journald.service \
    --state-file=/var/tmp/fallback.json 2>&1; echo "exit status $?"')
echo "$fallback" | sed 's/^/       /'
{ [ "$(X cat /var/tmp/fallback.json)" = '{"units":{"systemd-journald.service":0,"watched.service":-1}}' ] &&
    grep -qx 'exit status 0' <<<"$fallback" && [ "$(grep -c qel.valmond <<<"$fallback")" = 1 ]; }
verdict $? "as root without a system bus, listed through /run/systemd/private: $(X cat /var/tmp/fallback.json)"
nobody_down=$(nobody_run)
echo "$nobody_down" | sed 's/^/       /'
# What an operator then reads is in the troubleshooting table.
record='failed to list systemd units {"error": "dial unix /var/run/dbus/system_bus_socket: connect: connection refused"}'
{ [ "$(grep -c qel.valmond <<<"$nobody_down")" = 1 ] &&
    grep -qF "ERROR qel.valmond $record" <<<"$nobody_down" && grep -qF "$record" "$src/docs/operating.md"; }
verdict $? "nobody without a system bus: nothing checked, as docs/operating.md tells"
X systemctl start dbus.socket dbus.service

# -- A fresh install leaves the timer off until units are named.
timer_state() { X sh -c 'echo $(systemctl is-enabled valmond.timer) $(systemctl is-active valmond.timer)'; }
check "a fresh install leaves valmond.timer off ($(timer_state))" [ "$(timer_state)" = "disabled inactive" ]

# -- The timer, enabled as the README says (its commands, pasted, with the
# units of this test), keeps firing and its runs succeed.
readme=$(awk '/^## Run it from a timer/ { t = 1 } t && /^```sh$/ { on = 1; next } on && /^```$/ { exit } on' \
    "$src/README.md" | sed 's/--units=nginx.service,postgresql.service/--units=watched.service --failure-threshold=2/')
check "the README's timer commands, pasted" X bash -ec "$readme"
starts() { X journalctl -b -u valmond.service -o cat | grep -c '^Starting valmond.service'; }
n=$(starts)
for _ in $(seq 120); do [ "$(starts)" -gt "$n" ] && [ "$(X systemctl is-active valmond.service)" != activating ] && break; sleep 0.5; done
{ [ "$(starts)" -gt "$n" ] && [ "$(X systemctl show -p ExecMainStatus --value valmond.service)" = 0 ] &&
    [ "$(declared)" = 1 ]; }
verdict $? "valmond.timer fired valmond.service (runs $n -> $(starts)), exit $(X systemctl show -p ExecMainStatus --value valmond.service), still declared once"
# -- The sandbox in force on valmond itself, as shipped: a run held on its
# state file's lock (another run holds it) shows its process's confinement.
X flock /run/tarnwell/.valmond-state.json.valmond-lock sleep 6 &
holder=$!
sleep 1
X systemctl start --no-block valmond.service
pid=0
for _ in $(seq 50); do
    pid=$(X systemctl show -p MainPID --value valmond.service)
    [ "$pid" != 0 ] && break
    sleep 0.1
done
X sh -c 'cat > /var/tmp/confinement.sh' <<'PROBE'
# What confines process $1: capabilities, no_new_privs, seccomp, its mounts
# and its network.
grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$1/status" | tr -d '\t'
awk '$5 == "/" { print "root " ($6 ~ /^ro/ ? "ro" : "rw") }
    $5 == "/run/tarnwell" { print "state " ($6 ~ /^rw/ ? "rw" : "ro") }' "/proc/$1/mountinfo"
echo net $(sed -n 's/^ *\([a-z0-9]*\):.*/\1/p' "/proc/$1/net/dev")
[ "$(readlink "/proc/$1/ns/mnt")" != "$(readlink /proc/1/ns/mnt)" ] && echo own-mounts
[ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/1/ns/net)" ] && echo own-network
PROBE
confinement=$(X sh /var/tmp/confinement.sh "$pid")
echo "$confinement" | sed 's/^/       /'
missing=
for want in CapEff:0000000000000000 CapBnd:0000000000000000 NoNewPrivs:1 Seccomp:2 "root ro" \
    "state rw" "net lo" own-mounts own-network; do
    grep -qx "$want" <<<"$confinement" || missing+=" $want"
done
{ [ "$pid" != 0 ] && [ -z "$missing" ]; }
verdict $? "valmond.service's process ($pid) is confined while it runs${missing:+; missing:$missing}"
wait "$holder"

exposure=$(X systemd-analyze security valmond.service 2>/dev/null | sed -n 's/.*Overall exposure level for valmond.service: \([0-9.]*\).*/\1/p')
check "systemd-analyze security valmond.service: exposure $exposure, as the README says" \
    [ "$exposure" = 0.7 ]

# -- Upgrade keeps an edited /etc/default/valmond and the counters; purge
# leaves nothing.
X sh -ec 'rm -rf /var/tmp/up && dpkg-deb -R /var/tmp/valmond.deb /var/tmp/up
    sed -i "s/^Version: .*/&+upgrade1/" /var/tmp/up/DEBIAN/control
    dpkg-deb -b /var/tmp/up /var/tmp/valmond-upgrade.deb >/dev/null'
before=$(state)
# fires_again WHAT: the timer, enabled and active, starts valmond.service
# again on the binary installed now, and systemd holds no unit changed on
# disk.
fires_again() {
    local n
    n=$(starts)
    for _ in $(seq 120); do [ "$(starts)" -gt "$n" ] && break; sleep 0.5; done
    { [ "$(timer_state)" = "enabled active" ] && [ "$(starts)" -gt "$n" ] &&
        ! X systemctl show -p NeedDaemonReload valmond.timer valmond.service | grep -q =yes; }
    verdict $? "$1: valmond.timer $(timer_state), fired again (runs $n -> $(starts)), units reloaded"
}
check "upgrade to $(X dpkg-deb -f /var/tmp/valmond-upgrade.deb Version)" \
    X sh -c 'dpkg -i /var/tmp/valmond-upgrade.deb >/dev/null 2>&1'
{ X grep -qx 'VALMOND_ARGS="--units=watched.service --failure-threshold=2"' /etc/default/valmond &&
    [ "$(state)" = "$before" ]; }
verdict $? "after the upgrade: /etc/default/valmond as edited, counters kept ($(state))"
fires_again "after the upgrade"
check "reinstall of $(X dpkg-deb -f /var/tmp/valmond-upgrade.deb Version)" \
    X sh -c 'dpkg -i /var/tmp/valmond-upgrade.deb >/dev/null 2>&1'
fires_again "after the reinstall"
# The exporter's metrics where Debian's node_exporter reads them.
X sh -c 'mkdir -p /var/lib/prometheus/node-exporter &&
    /usr/libexec/valmond/valmond-textfile /var/lib/prometheus/node-exporter --units=watched.service \
        --state-file=/var/tmp/textfile.json 2>/dev/null'
check "valmond-textfile wrote /var/lib/prometheus/node-exporter/valmond.prom" \
    X test -f /var/lib/prometheus/node-exporter/valmond.prom
check "dpkg --remove valmond" X sh -c 'dpkg --remove valmond >/dev/null 2>&1'
check "removal stops valmond.timer ($(X systemctl is-active valmond.timer))" \
    [ "$(X systemctl is-active valmond.timer)" = inactive ]
check "removal takes the exporter's last metrics away, so no alert keeps firing" \
    X test ! -e /var/lib/prometheus/node-exporter/valmond.prom
X systemctl disable --now valmond.timer 2>/dev/null
check "dpkg --purge valmond" X sh -c 'dpkg --purge valmond >/dev/null 2>&1'
left=$(X sh -c 'find / -xdev \( -path /proc -o -path /sys \) -prune -o -name "*valmond*" -print;
    find /run /etc/systemd -name "*valmond*" -print; ls -d /run/tarnwell 2>/dev/null' |
    grep -v -e '^/var/tmp/' -e '^/etc/systemd/system/valmond.service.d' | sort -u)
check "nothing of valmond left after the purge${left:+: $left}" [ -z "$left" ]

# -- What the scripts install on a systemd host stays off: a package whose
# maintainer script enables and starts its daemon, installed the way
# scripts/lib.sh installs, leaves it masked and stopped, and no policy-rc.d
# behind. (Once per release: the bus plays no part.)
if [ "$bus" = dbus-daemon ]; then
    # (scripts/lib.sh beside what it sources, as in the tree)
    X mkdir -p /var/tmp/scripts
    for script in lib.sh build_dirs.sh; do
        X sh -c "cat > /var/tmp/scripts/$script" <"$src/scripts/$script"
    done
    X bash -ec '
pkg=/var/tmp/daemon-pkg
mkdir -p $pkg/DEBIAN $pkg/lib/systemd/system
printf "Package: enabled-daemon\nVersion: 1\nArchitecture: all\nMaintainer: tests <root@localhost>\nDescription: a daemon its package enables and starts\n" >$pkg/DEBIAN/control
printf "[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n" >$pkg/lib/systemd/system/enabled-daemon.service
printf "#!/bin/sh\nset -e\ndeb-systemd-helper enable enabled-daemon.service\ndeb-systemd-invoke start enabled-daemon.service\n" >$pkg/DEBIAN/postinst
chmod 755 $pkg/DEBIAN/postinst
dpkg-deb --build -Zgzip $pkg /var/tmp/enabled-daemon.deb >/dev/null
. /var/tmp/scripts/lib.sh
without_starting_services dpkg -i /var/tmp/enabled-daemon.deb >/dev/null 2>&1
leave_services_off enabled-daemon 2>/dev/null'
    daemon=$(X sh -c 'echo $(systemctl is-enabled enabled-daemon.service) \
        $(systemctl is-active enabled-daemon.service) $(ls /usr/sbin/policy-rc.d 2>/dev/null)')
    check "a package that enables its daemon, installed as the scripts install, leaves it off ($daemon)" \
        [ "$daemon" = "masked inactive" ]
fi
halt

# -- A reboot starts the counters afresh (a copy of the root, booted for
# real twice).
copy=$work/root
cp -a "$root" "$copy"
boot "$copy"
X sh -c 'cat > /var/tmp/valmond.deb' <"$deb"
X sh -ec 'dpkg -i /var/tmp/valmond.deb >/dev/null
    sed -i "s/^VALMOND_ARGS=.*/VALMOND_ARGS=\"--units=systemd-journald.service\"/" /etc/default/valmond
    systemctl start valmond.service'
check "before the reboot: $(state)" [ "$(state)" = '{"units":{"systemd-journald.service":0}}' ]
halt
boot "$copy"
check "after the reboot: no counters, the file made empty at boot: $(state)" [ "$(state)" = '{"units":{}}' ]
X systemctl start valmond.service
{ [ "$(X journalctl -b -u valmond.service -o cat | grep -c 'qel.valmond')" = 0 ] &&
    [ "$(state)" = '{"units":{"systemd-journald.service":0}}' ]; }
verdict $? "the first run after the reboot starts afresh without an error: $(X journalctl -b -u valmond.service -o cat | grep -c 'qel.valmond') records, $(state)"
halt

echo "$bus: $pass passed, $fail failed"
[ "$fail" = 0 ]
