#!/usr/bin/env bash
# Upgrades from each build an operator may have, on a booted Debian 12 or 13
# system: the 0.2.0 with the shell plugin, the last 0.2.0, 0.3.0, 0.4.3 and
# 0.4.4 (tests/fixtures/old-debs.sh), each built from its own commit and set
# up as its own README said (the timer, with the units named), and the
# plugin checking the timer's state file. apt-listchanges shows the news
# since it (none since 0.4.0). After `apt-get install` of this package: the
# timer is enabled, active and fires on the new binary, the counters are as
# they were, a new outage is declared, and check_valmond holds it CRITICAL.
# Run by ctest:  booted_upgrade_test.sh bookworm|trixie BUILD_DIR
set -uo pipefail
suite=$1 build=$2
export BD_INCLUDE=apt-listchanges
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" upgrade "$build"
. "$src/tests/fixtures/old-debs.sh"

starts() { X journalctl -b -u valmond.service -o cat | grep -c '^Starting valmond.service'; }
declared() { X journalctl -b -u valmond.service -o cat | grep -c 'treat unit as failed'; }
state() { X cat /run/tarnwell/valmond-state.json 2>/dev/null; }
# await_runs N: until the timer started valmond.service N more times.
await_runs() {
    local n
    n=$(starts)
    for _ in $(seq 120); do [ "$(starts)" -ge $((n + $1)) ] && return 0; sleep 0.5; done
    return 1
}
plugin() {
    X sh -c '/usr/lib/nagios/plugins/check_valmond --units=watched.service --failure-threshold=2 \
        --state-file=/var/lib/valmond-check.json 2>/dev/null | sed "s/ |.*//"'
}

for entry in "${earlier_builds[@]}"; do
    read -r label commit <<<"$entry"
    boot_old "$label" "$commit" || continue
    # As that version's README said, with the units of this test; a drop-in
    # speeds the timer up (a run 3 s after the last, the first started by
    # hand), as an operator's would survive the upgrade.
    readme=$(git -C "$src" show "$commit:README.md" |
        awk '/^## Run it from a timer/ { t = 1 } t && /^```sh$/ { on = 1; next } on && /^```$/ { exit } on' |
        sed 's/--units=nginx.service,postgresql.service/--units=watched.service --failure-threshold=2/')
    X sh -ec "mkdir -p /etc/systemd/system/valmond.timer.d
        printf '[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=3s\n' \
            > /etc/systemd/system/valmond.timer.d/fast.conf
        systemctl daemon-reload"
    check "$label: its README's timer commands, pasted" X bash -ec "$readme"
    X systemctl start valmond.service
    await_runs 2
    verdict $? "$label: valmond.timer fires ($(starts) runs)"
    # What apt-listchanges shows operators of the upgrade: the news.
    news=$(X sh -c 'apt-listchanges --which=news --frontend=text /var/tmp/new.deb 2>&1 </dev/null')
    if dpkg --compare-versions "${label%%-*}" lt 0.4.0; then
        check "$label: apt-listchanges shows the 0.4.0 news" \
            grep -q "now report every watched unit that is" <<<"$news"
    else
        check "$label: apt-listchanges shows no news it showed before" \
            bash -c '! grep -q "now report every watched unit that is" <<<"$1"' _ "$news"
    fi
    before=$(state)
    check "$label: apt-get install ./$(basename "$deb")" \
        X sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y /var/tmp/new.deb >/var/tmp/upgrade.log 2>&1'
    check "$label: the counters kept ($before)" [ "$(state)" = "$before" ]
    await_runs 2
    { [ "$(X systemctl is-enabled valmond.timer)" = enabled ] && [ "$(X systemctl is-active valmond.timer)" = active ] &&
        ! X systemctl show -p NeedDaemonReload valmond.timer valmond.service | grep -q =yes; }
    verdict $? "$label: after the upgrade valmond.timer is $(X systemctl is-enabled valmond.timer) and $(X systemctl is-active valmond.timer), fires ($(starts) runs), units reloaded"
    check "$label: the plugin sees the unit active ($(plugin))" [ "$(plugin)" = "VALMOND OK - no unit declared failed" ]
    n=$(declared)
    X systemctl kill --signal=KILL watched.service
    for _ in $(seq 120); do [ "$(declared)" -gt "$n" ] && break; sleep 0.5; done
    check "$label: a new outage is declared by the timer's runs ($n -> $(declared))" [ "$(declared)" -gt "$n" ]
    plugin >/dev/null  # the plugin's own second check of the outage
    case $(plugin) in "VALMOND CRITICAL - "*) status=0 ;; *) status=1 ;; esac
    verdict $status "$label: check_valmond holds the outage CRITICAL ($(plugin))"
    X systemctl start watched.service
    halt
done

echo "upgrade: $pass passed, $fail failed"
[ "$fail" = 0 ]
