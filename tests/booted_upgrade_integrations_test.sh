#!/usr/bin/env bash
# Upgrades with every integration deployed as the earlier release's own
# pages said, on a booted Debian 12 or 13 system: the 0.2.0 with the shell
# plugin, the last 0.2.0, 0.3.0, 0.4.3 and 0.4.4, each with its own package
# and its pages for Nagios 4, NRPE, Icinga 2, the Zabbix agent, monit and node_exporter's
# textfile collector: pasted as they were, or, for the first 0.2.0, whose
# pages said in words what to do, those words as commands. Every engine
# shows OK on the old release. After `apt-get install` of this package,
# read from each engine's own record: OK, a problem once the watched unit
# is killed, still a problem at the next checks while it stays down, and
# OK once it is back. Prometheus is read through the series the old
# release's alerts use, as the old release's textfile writer (the first
# 0.2.0's is a python script an operator copied) exports it.
# Run by ctest:  booted_upgrade_integrations_test.sh bookworm|trixie BUILD_DIR
set -uo pipefail
suite=$1 build=$2
BD_INCLUDE=$(. "$(dirname "$0")/fixtures/engines.sh" && echo "$ENGINES")
export BD_INCLUDE
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" integrations "$build"
. "$src/tests/fixtures/engines.sh"
. "$src/tests/fixtures/old-debs.sh"

pages=(nagios nrpe icinga2 zabbix monit prometheus)
examples=/usr/share/doc/valmond/examples
# d191a6a's pages, which give their steps in words: copy each example where
# it says, name the units, and restart the engine; the textfile writer is
# copied to /usr/local/bin.
paste_d191a6a_pages() {
    X sh -ec "
        sed 's/nginx.service,postgresql.service/watched.service/' $examples/valmond.cfg \
            > /etc/nagios4/conf.d/valmond.cfg
        nagios4 -v /etc/nagios4/nagios.cfg >/dev/null
        systemctl enable --now nagios4
        sed 's/--units=nginx.service,postgresql.service/--units=watched.service/' \
            $examples/valmond-nrpe.cfg > /etc/nagios/nrpe.d/valmond.cfg
        systemctl restart nagios-nrpe-server
        sed 's/valmond_units = \"nginx.service,postgresql.service\"/valmond_units = \"watched.service\"/' \
            $examples/valmond-icinga2.conf > /etc/icinga2/conf.d/valmond.conf
        icinga2 daemon -C >/dev/null
        systemctl reload icinga2
        cp $examples/valmond-zabbix.conf /etc/zabbix/zabbix_agentd.conf.d/valmond.conf
        systemctl restart zabbix-agent
        sed 's/--units=nginx.service,postgresql.service/--units=watched.service/' \
            $examples/valmond-monit > /etc/monit/conf.d/valmond
        printf 'set httpd port 2812 and use address localhost allow localhost\n' > /etc/monit/conf.d/httpd
        monit -t >/dev/null
        systemctl restart monit
        install -m 755 $examples/valmond-textfile /usr/local/bin/valmond-textfile
        cp $examples/valmond-textfile.timer /etc/systemd/system/
        sed 's/--units=nginx.service,postgresql.service/--units=watched.service/' \
            $examples/valmond-textfile.service > /etc/systemd/system/valmond-textfile.service
        systemctl daemon-reload
        systemctl enable --now valmond-textfile.timer" >"$work/pages-d191a6a.log" 2>&1
}

# each_engine WHEN PATTERN VALUE: every engine's latest check, until it
# shows PATTERN (its status and first line); Prometheus, until the old
# release's series (old_series) holds VALUE in a scrape after the time
# `fresh` (Prometheus keeps a series' last value for a while after it is
# gone).
fresh=0
each_engine() {
    local when=$1 want=$2 value=$3 read
    for read in nagios_status nrpe_read icinga_read zabbix_read monit_read; do
        await_engine "$read" "$want"; verdict $? "$when: ${read%_*} shows $want"
    done
    await_prom "$old_series and timestamp($old_series) > $fresh" "$value"
    verdict $? "$when: Prometheus holds $old_series $value"
}

for entry in "${earlier_builds[@]}"; do
    read -r label commit <<<"$entry"
    boot_old "$label" "$commit" || continue
    if [ "$commit" = d191a6a ]; then
        # Its alerts read the exit status, which shows only the declaring
        # run: the counter shows the outage as long as it lasts.
        old_series='valmond_unit_consecutive_failures{unit="watched.service"}' problem=-1
        check "$label: its pages, done as they say" paste_d191a6a_pages
    else
        # What its alert rules fire on.
        old_series='valmond_unit_declared_failed{unit="watched.service"}' problem=1
        PAGES_FROM=$commit
        for name in "${pages[@]}"; do page "$name" watched.service; done
        PAGES_FROM=
    fi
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
    each_engine "$label, upgraded, the unit killed" "2 VALMOND CRITICAL - *watched.service*" "$problem"
    fresh=$(($(date +%s) + 5))
    each_engine "$label, upgraded, the unit still down" \
        "2 VALMOND CRITICAL - not active: watched.service (failed)*" "$problem"
    X systemctl start watched.service
    each_engine "$label, upgraded, the unit back" "0 VALMOND OK*" 0
    halt
    fresh=0
done

echo "upgrade with integrations: $pass passed, $fail failed"
[ "$fail" = 0 ]
