#!/usr/bin/env bash
# The integrations as operators deploy them, in the real engines Debian
# ships, on a booted Debian 12 or 13 system with the package installed:
#   - Nagios 4 runs check_valmond as the nagios user, from the definitions
#     in the package's examples (contrib/nagios/valmond.cfg);
#   - valmond-textfile runs from its own timer, node_exporter's textfile
#     collector reads its file, Prometheus scrapes the exporter, and promtool
#     checks and tests the alert rules;
#   - the node-problem-detector image, built with podman from its
#     Containerfile, runs read-only with every capability dropped against
#     the booted system's bus;
#   - the fleet agents, each from its example as the package ships it:
#     NRPE queried with check_nrpe over loopback, Icinga 2 read through its
#     API, the Zabbix agent queried over its own protocol, and monit read
#     through its status.
# Each engine goes through the same sequence, read from the engine's own
# record: OK, CRITICAL naming the unit at the threshold, CRITICAL still on
# the next checks while the unit is down, OK once it is active again, and
# its unknown state with the system bus down.
# Run by ctest:  booted_integrations_test.sh bookworm|trixie BUILD_DIR CHECK_VALMOND_BINARY
set -uo pipefail
suite=$1 build=$2 binary=$3
BD_INCLUDE=$(. "$(dirname "$0")/fixtures/engines.sh" && echo "$ENGINES")
export BD_INCLUDE
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" integrations "$build"
. "$src/tests/fixtures/engines.sh"

boot "$root" --ephemeral
install_package
watch_unit
examples=/usr/share/doc/valmond/examples

# set_up_on_problems NAME READ STATE CONFIG SERVICE: the check set up anew
# (its state file gone, the engine restarted) while watched.service is
# already down, and with a misspelt unit beside it: CRITICAL for both from
# the engine's first check, as the engine records it; then as it was.
set_up_on_problems() {
    local name=$1 read=$2 state=$3 config=$4 service=$5
    X sh -ec "systemctl stop $service
        systemctl kill --signal=KILL watched.service
        rm -f $state
        sed -i 's/watched.service/watched.service,web.sevice/' $config
        systemctl start $service"
    await_engine "$read" "2 $problems_line"
    verdict $? "$name: a unit dead when the check was set up, and a misspelt one: CRITICAL from the first check"
    X sh -ec "sed -i 's/watched.service,web.sevice/watched.service/' $config
        systemctl start watched.service
        systemctl restart $service"
    await_engine "$read" "0 $ok_line"; verdict $? "$name: OK again with the unit named rightly and active"
}

# ---------------------------------------------------------------- Nagios
# As the page says, with the unit named; then Nagios itself sped up
# (seconds for its minutes), which is the engine's setting, not ours.
page nagios watched.service
speed_up_nagios
for _ in $(seq 120); do
    case $(nagios_status) in "0 VALMOND OK - no unit declared failed") break ;; esac
    sleep 0.5
done
check "Nagios: OK ($(nagios_status))" [ "$(nagios_status)" = "0 VALMOND OK - no unit declared failed" ]
check "Nagios ran it as nagios, with a state file of its own ($(X stat -c %U /var/lib/nagios4/valmond-systemd-units.json))" \
    [ "$(X stat -c %U /var/lib/nagios4/valmond-systemd-units.json)" = nagios ]
X systemctl kill --signal=KILL watched.service
await_alert CRITICAL "VALMOND CRITICAL - declared failed: watched.service"
verdict $? "Nagios: CRITICAL naming the unit at the threshold"
# The next checks find the unit still down: still CRITICAL, and no alert.
for _ in $(seq 120); do
    case $(nagios_status) in "2 VALMOND CRITICAL - not active: watched.service ("*) break ;; esac
    sleep 0.5
done
held() { case $(nagios_status) in "2 VALMOND CRITICAL - not active: watched.service ("*")") return 0 ;; esac; return 1; }
check "Nagios: still CRITICAL at the next checks ($(nagios_status))" held
X systemctl start watched.service
await_alert OK "VALMOND OK - no unit declared failed"
verdict $? "Nagios: OK once the unit is active again"
since() { alerts | sed -n '/;CRITICAL;/,$p'; }
check "Nagios: one problem, from the declaration to the recovery: $(since | grep -c ';CRITICAL;') CRITICAL, $(since | grep -c ';OK;') OK alert" \
    sh -c '[ "$1" = 1 ] && [ "$2" = 1 ]' sh "$(since | grep -c ';CRITICAL;')" "$(since | grep -c ';OK;')"
X systemctl stop dbus.socket dbus.service
await_alert UNKNOWN "VALMOND UNKNOWN - nothing checked: failed to list systemd units: dial unix /var/run/dbus/system_bus_socket: connect: connection refused"
verdict $? "Nagios: UNKNOWN with the system bus down"
alerts | sed 's/^/       /'
X systemctl start dbus.socket dbus.service watched.service
set_up_on_problems Nagios nagios_status /var/lib/nagios4/valmond-systemd-units.json \
    /etc/nagios4/conf.d/valmond.cfg nagios4.service
X systemctl stop nagios4.service

# ---------------------------------------------------------------- Prometheus
# As the page says, with the units named; then a threshold of 1 and the
# timer sped up (a drop-in, as an operator would make one).
page prometheus watched.service,gone.service
X sed -i 's/--units=watched.service,gone.service/& --failure-threshold=1/' \
    /etc/systemd/system/valmond-textfile.service
speed_up_textfile
declared='valmond_unit_problem{unit="watched.service"}'
# Prometheus starts, scrapes every 15 s, and the timer's first run comes
# 5 s after it starts: on a loaded machine this takes a while.
await_prom 'valmond_unit_consecutive_failures{unit="watched.service"}' 0
result=$(prom_query 'valmond_unit_consecutive_failures')
echo "$result" | sed 's/^/       /'
if [ -z "$result" ]; then
    X sh -c 'systemctl is-active prometheus.service prometheus-node-exporter.service valmond-textfile.timer
        systemctl status --no-pager --lines=5 valmond-textfile.service
        cat /var/lib/prometheus/node-exporter/valmond.prom
        promtool query instant http://localhost:9090 up' 2>&1 | sed 's/^/       /'
fi
{ grep -q 'unit="watched.service".* => 0 @' <<<"$result" && grep -q 'unit="gone.service".* => -1 @' <<<"$result" &&
    [ "$(prom_value 'valmond_units_listed')" = 1 ] && [ "$(prom_value "$declared")" = 0 ]; }
verdict $? "Prometheus scraped node_exporter's textfile collector: the counters of the timer's runs"
check "Prometheus: gone.service, which systemd does not list, a problem from the first run ($(prom_value 'valmond_unit_problem{unit="gone.service"}'))" \
    [ "$(prom_value 'valmond_unit_problem{unit="gone.service"}')" = 1 ]
X systemctl kill --signal=KILL watched.service
await_prom "$declared" 1
verdict $? "Prometheus: watched.service declared failed ($declared 1)"
sleep 20  # more runs and a scrape, the unit still down
check "Prometheus: still declared failed while the unit is down ($(prom_value "$declared"))" \
    [ "$(prom_value "$declared")" = 1 ]
X systemctl start watched.service
await_prom "$declared" 0
verdict $? "Prometheus: 0 once the unit is active again"
check "valmond-textfile.timer is active" [ "$(X systemctl is-active valmond-textfile.timer)" = active ]
# Set up anew (its state gone) while watched.service is already down: a
# problem from its first run.
X sh -ec "systemctl stop valmond-textfile.timer
    systemctl kill --signal=KILL watched.service
    rm -f /run/valmond-textfile/state.json
    systemctl start valmond-textfile.service"
check "valmond-textfile set up while the unit is down: a problem at its first run" \
    X grep -qx 'valmond_unit_problem{unit="watched.service"} 1' /var/lib/prometheus/node-exporter/valmond.prom
await_prom "$declared" 1
verdict $? "Prometheus: the unit dead at setup is a problem ($declared 1)"
X systemctl start watched.service valmond-textfile.timer
undo_page prometheus
check "after the undo: no timer, no metrics left for node_exporter ($(X systemctl is-active valmond-textfile.timer))" \
    X sh -c '! systemctl is-active -q valmond-textfile.timer && [ ! -e /var/lib/prometheus/node-exporter/valmond.prom ] &&
        ! curl -s localhost:9100/metrics | grep -q "^valmond_"' 
X sh -ec "mkdir -p /var/tmp/rules && cp $examples/valmond-alerts.yml $examples/valmond-alerts.test.yml /var/tmp/rules/"
check "promtool check rules valmond-alerts.yml" X promtool check rules /var/tmp/rules/valmond-alerts.yml
check "promtool test rules: fires for every problem, from the start to the recovery, held through a failed listing" \
    X sh -c 'cd /var/tmp/rules && promtool test rules valmond-alerts.test.yml'

# ---------------------------------------------------------------- fleet agents

# NRPE: check_nrpe over loopback, as a Nagios server would query it, with
# the -t its example asks for. Each query is one probe.
page nrpe watched.service
engine_sequence NRPE nrpe_read "0 $ok_line" "2 $critical_line" "3 $unknown_line"
set_up_on_problems NRPE nrpe_read /var/lib/nagios/valmond-nrpe.json /etc/nagios/nrpe.d/valmond.cfg \
    nagios-nrpe-server.service
# 200 units, past what NRPE reads of a command line: named in a units file
# as the page says, all checked, and the answer not cut.
X bash -ec 'printf "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n" \
        > /etc/systemd/system/many@.service
    systemctl daemon-reload
    systemctl start many@{1..200}.service
    printf "many@%s.service\n" {1..200} > /etc/nagios/valmond-units
    echo "command[check_valmond_many]=/usr/lib/nagios/plugins/check_valmond -t 45 --units-file=/etc/nagios/valmond-units --failure-threshold=1 --dbus-call-timeout=5s --state-file=/var/lib/nagios/valmond-many.json" \
        > /etc/nagios/nrpe.d/valmond-many.cfg
    systemctl restart nagios-nrpe-server'
many_read() { X /usr/lib/nagios/plugins/check_nrpe -H 127.0.0.1 -t 50 -c check_valmond_many; echo "status $?"; }
many=$(many_read)
labels() { grep -oE "(^| \| )'many@[0-9]+\.service'=" <<<"$1" | wc -l; }
{ [ "$(head -n 1 <<<"$many" | sed 's/ | .*//')" = "VALMOND OK - no unit declared failed" ] &&
    [ "$(labels "$many")" = 200 ] &&
    [ "$(tail -n 1 <<<"$many")" = "status 0" ]; }
verdict $? "NRPE: 200 units from a units file, all checked, the answer whole ($(labels "$many") counters)"
X systemctl stop many@57.service
many=$(many_read)
{ [ "$(head -n 1 <<<"$many")" = "VALMOND CRITICAL - 1 of 200 units not running: many@57.service" ] &&
    grep -qE "^declared failed: many@57\.service( \||$)" <<<"$many" && [ "$(labels "$many")" = 200 ] &&
    [ "$(tail -n 1 <<<"$many")" = "status 2" ]; }
verdict $? "NRPE: one of the 200 down, named on a short first line ($(head -n 1 <<<"$many"))"
many=$(X /usr/lib/nagios/plugins/check_nrpe -2 -H 127.0.0.1 -t 50 -c check_valmond_many; echo "status $?")
{ [ "$(head -n 1 <<<"$many")" = "VALMOND CRITICAL - 1 of 200 units not running: many@57.service" ] &&
    [ "$(tail -n 1 <<<"$many")" = "status 2" ]; }
verdict $? "NRPE protocol 2 (check_nrpe -2, 1,024 bytes): the first line whole ($(head -n 1 <<<"$many"))"
check "NRPE ran it as nagios, with a state file in the nagios user's home ($(X stat -c %U /var/lib/nagios/valmond-nrpe.json))" \
    [ "$(X stat -c %U:%U /var/lib/nagios /var/lib/nagios/valmond-nrpe.json | sort -u)" = nagios:nagios ]
X systemctl stop nagios-nrpe-server.service

# Icinga 2: the example validated by the daemon, checks every 3 s, results
# read from Icinga's API (set up as its docs say: icinga2 api setup).
page icinga2 watched.service
speed_up_icinga
check "Icinga 2: icinga2 daemon -C accepts the example" X sh -c 'icinga2 daemon -C >/dev/null' 
engine_sequence "Icinga 2" icinga_read "0 $ok_line" "2 $critical_line" "3 $unknown_line"
set_up_on_problems "Icinga 2" icinga_read /var/lib/nagios/valmond-systemd-units.json \
    /etc/icinga2/conf.d/valmond.conf icinga2.service
check "Icinga 2 ran it as nagios ($(X stat -c %U /var/lib/nagios/valmond-systemd-units.json))" \
    [ "$(X stat -c %U /var/lib/nagios/valmond-systemd-units.json)" = nagios ]
X systemctl stop icinga2.service

# Zabbix agent: queried over the agent's own protocol on 10050, as the
# server's passive checks are.
page zabbix watched.service
engine_sequence "Zabbix agent" zabbix_read "0 $ok_line" "2 $critical_line" "3 $unknown_line"
# A new item (its key names the units, each key a state file of its own)
# while watched.service is down: CRITICAL at its first poll.
X systemctl kill --signal=KILL watched.service
zabbix_units='watched.service,web.sevice'
out=$(zabbix_read)
check "Zabbix agent: a new item while the unit is down, with a misspelt one: CRITICAL at its first poll ($out)" \
    [ "${out%% | *}" = "2 $problems_line" ]
zabbix_units=watched.service
X systemctl start watched.service
X systemctl stop zabbix-agent.service

# monit: a 3 s cycle, results read from monit's own status (its HTTP
# interface on localhost, which `monit status` asks). A declaration shows
# for one cycle only, and on a loaded machine one read can take longer
# than a second.
page monit watched.service
speed_up_monit
check "monit: monit -t accepts the example" X monit -t
# monit runs it as root, and root's runs ask systemd over its private
# socket when the bus is down: the check goes on working.
engine_sequence monit monit_read "0 $ok_line" "2 $critical_line" "0 $ok_line" "still OK, through systemd's private socket,"
set_up_on_problems monit monit_read /var/lib/monit/valmond.json /etc/monit/conf.d/valmond monit.service
X systemctl stop monit.service

# ---------------------------------------------------------------- node-problem-detector
if ! command -v podman >/dev/null || [ ! -x /bin/busybox ]; then
    ko "the node-problem-detector image: needs podman and busybox-static on the host"
else
    npd=$src/contrib/node-problem-detector
    image=localhost/valmond-test:$$
    # podman here: a plain cgroup2 mount (in place of the host's, whichever
    # layout it has), no cgroup of its own, the limits it may not raise left
    # as they are.
    in_podman() {
        unshare --mount --propagation private sh -c '
            [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ] || umount -l /sys/fs/cgroup
            mount -t cgroup2 none /sys/fs/cgroup && exec "$@"' sh "$@"
    }
    if in_podman sh "$npd/build-image.sh" "$binary" "$image" >"$work/podman-build.log" 2>&1; then
        ok "podman build --network=none from the Containerfile"
    else
        ko "podman build (log below)"; tail -n 20 "$work/podman-build.log"
    fi
    socket=/proc/$BD_INIT_PID/root/run/dbus/system_bus_socket
    mkdir -p "$work/npd-state"
    # Where the DaemonSet mounts the host's bus socket stands a relay to the
    # booted system's (a socket cannot be bind-mounted out of another mount
    # namespace).
    python3 -c '
import os, socket, sys, threading
target, path = sys.argv[1], sys.argv[2]
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
os.chmod(path, 0o666)
listener.listen(8)
while True:
    client, _ = listener.accept()
    upstream = socket.socket(socket.AF_UNIX)
    upstream.connect(target)
    for a, b in ((client, upstream), (upstream, client)):
        threading.Thread(target=pump, args=(a, b), daemon=True).start()
' "$socket" "$work/bus-socket" &
    relay=$!
    for _ in $(seq 50); do [ -S "$work/bus-socket" ] && break; sleep 0.1; done
    npd_run() {
        in_podman podman run --rm --cgroups=disabled --network=none --read-only --cap-drop=all \
            --security-opt=no-new-privileges --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
            -v "$work/bus-socket:/var/run/dbus/system_bus_socket" -v "$work/npd-state:/var/lib/valmond" \
            "$image" -t 75 --units=watched.service --failure-threshold=1 \
            --state-file=/var/lib/valmond/valmond-state.json 2>&1
    }
    out=$(npd_run); status=$?
    { [ "$status" = 0 ] && [ "$out" = "VALMOND OK - no unit declared failed" ]; }
    verdict $? "node-problem-detector plugin in its image, read-only, no capabilities: no problem ($status: $out)"
    X systemctl kill --signal=KILL watched.service
    out=$(npd_run); status=$?
    { [ "$status" = 1 ] && [ "$out" = "VALMOND CRITICAL - declared failed: watched.service" ]; }
    verdict $? "node-problem-detector plugin: a problem ($status: $out)"
    out=$(npd_run); status=$?
    { [ "$status" = 1 ] && [ "${out% (*}" = "VALMOND CRITICAL - not active: watched.service" ]; }
    verdict $? "node-problem-detector plugin: still a problem while the unit is down ($status: $out)"
    X systemctl start watched.service
    out=$(npd_run); status=$?
    { [ "$status" = 0 ] && [ "$out" = "VALMOND OK - no unit declared failed" ]; }
    verdict $? "node-problem-detector plugin: no problem once the unit is active again ($status: $out)"
    kill "$relay"
    in_podman podman rmi -f "$image" >/dev/null 2>&1
fi
halt

echo "integrations: $pass passed, $fail failed"
[ "$fail" = 0 ]
