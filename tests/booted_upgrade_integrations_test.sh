#!/usr/bin/env bash
# Upgrades with every integration deployed as the earlier release's own
# pages said, on a booted Debian 12 or 13 system: the last 0.2.0 and 0.3.0,
# each with its own package and its pages for Nagios 4, NRPE, Icinga 2, the
# Zabbix agent, monit and node_exporter's textfile collector, pasted as they
# were (the first 0.2.0's pages gave no commands to paste; its timer and
# plugin are booted_upgrade_test.sh's). Every engine shows OK on the old
# release. After `apt-get install` of this package, read from each engine's
# own record: OK, a problem once the watched unit is killed, still a
# problem while it stays down, and OK once it is back. Prometheus is read
# through the series the old release's alert rules use.
# Run by ctest:  booted_upgrade_integrations_test.sh bookworm|trixie BUILD_DIR
set -uo pipefail
suite=$1 build=$2
BD_INCLUDE=$(. "$(dirname "$0")/fixtures/engines.sh" && echo "$ENGINES")
export BD_INCLUDE
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" integrations "$build"
. "$src/tests/fixtures/engines.sh"
. "$src/tests/fixtures/old-debs.sh"

builds=(
    "0.2.0 341faff"
    "0.3.0 7c2402b"
)
pages=(nagios nrpe icinga2 zabbix monit prometheus)
# What the earlier releases' alert rules fire on.
old_alert='valmond_unit_declared_failed{unit="watched.service"}'

# each_engine WHEN PATTERN VALUE: every engine's latest check, until it
# shows PATTERN (its status and first line); Prometheus, until the old
# alerts' series holds VALUE in a scrape after the time `fresh` (Prometheus
# keeps a series' last value for a while after it is gone).
fresh=0
each_engine() {
    local when=$1 want=$2 value=$3 read
    for read in nagios_status nrpe_read icinga_read zabbix_read monit_read; do
        await_engine "$read" "$want"; verdict $? "$when: ${read%_*} shows $want"
    done
    await_prom "$old_alert and timestamp($old_alert) > $fresh" "$value"
    verdict $? "$when: Prometheus holds $old_alert $value"
}

for entry in "${builds[@]}"; do
    read -r label commit <<<"$entry"
    old=$(old_deb "$commit")
    if [ -z "$old" ]; then
        ko "$label ($commit): the package could not be built from its tree (log: $olds/$commit.log)"
        continue
    fi
    boot "$root" --ephemeral
    watch_unit
    X sh -c 'cat > /var/tmp/old.deb' <"$old"
    X sh -c 'cat > /var/tmp/new.deb' <"$deb"
    check "$label: dpkg -i $(basename "$old")" X sh -c 'dpkg -i /var/tmp/old.deb >/dev/null 2>&1'
    PAGES_FROM=$commit
    for name in "${pages[@]}"; do page "$name" watched.service; done
    PAGES_FROM=
    speed_up_nagios
    speed_up_icinga
    speed_up_monit
    speed_up_textfile
    each_engine "$label" "0 VALMOND OK*" 0
    check "$label: apt-get install ./$(basename "$deb")" \
        X sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y /var/tmp/new.deb >/var/tmp/upgrade.log 2>&1'
    # A scrape 5 s on reads a file the new release's timer wrote (every 3 s).
    fresh=$(($(date +%s) + 5))
    each_engine "$label, upgraded" "0 VALMOND OK*" 0
    X systemctl kill --signal=KILL watched.service
    each_engine "$label, upgraded, the unit killed" "2 VALMOND CRITICAL - *watched.service*" 1
    X systemctl start watched.service
    each_engine "$label, upgraded, the unit back" "0 VALMOND OK*" 0
    halt
    fresh=0
done

echo "upgrade with integrations: $pass passed, $fail failed"
[ "$fail" = 0 ]
