#!/usr/bin/env bash
# valmond over a user's own systemd manager, on a booted Debian 12 or 13
# system with the package installed: a lingering user, the page's timer in
# that user's manager (docs/integrations/user-manager.md, pasted), the
# user's unit counted and declared failed, and check_valmond run on the
# user's behalf as the page says: CRITICAL while the unit is down, OK once
# it is active again; then the page's undo.
# Run by ctest:  booted_user_manager_test.sh bookworm|trixie BUILD_DIR
set -uo pipefail
suite=$1 build=$2
export BD_INCLUDE=dbus-user-session
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" user-manager "$build"

boot "$root" --ephemeral
install_package
page=$src/docs/integrations/user-manager.md
# page_commands [undo]: the page's sh blocks, those that set it up or those
# of its "To undo" section. (The root has dbus-user-session, and no network
# to install it. Debian 13's logind refuses loginctl's call in this
# container, "Protocol driver not attached": there the linger is set as
# logind itself sets it, a file, and the user's manager started.)
page_commands() {
    awk -v undo="${1:-}" '/^## / { in_undo = ($0 == "## To undo") }
        /^```sh$/ { on = (in_undo == (undo != "")); next } /^```$/ { on = 0 } on' "$page" |
        sed -e 's/^units=[^ ]*/units=web.service/' -e '/^apt-get install/d' \
            -e 's|^loginctl enable-linger "$user"$|& \|\| { mkdir -p /var/lib/systemd/linger \&\& touch "/var/lib/systemd/linger/$user" \&\& systemctl start "user@$(id -u "$user").service"; }|'
}
# The user and a unit of its own manager to watch.
X sh -ec 'useradd -m alice
    mkdir -p /home/alice/.config/systemd/user
    printf "[Service]\nType=exec\nExecStart=/bin/sleep infinity\n" > /home/alice/.config/systemd/user/web.service
    chown -R alice: /home/alice/.config'
check "the page's commands, pasted" X bash -ec "$(page_commands)"
uid=$(X id -u alice)
user_ctl() { X systemctl --user -M alice@ "$@"; }
user_ctl start web.service
# The timer sped up by a drop-in, its first run started by hand.
X sh -ec 'mkdir -p /home/alice/.config/systemd/user/valmond.timer.d
    printf "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=2s\n" > /home/alice/.config/systemd/user/valmond.timer.d/fast.conf
    chown -R alice: /home/alice/.config'
user_ctl daemon-reload
user_ctl start valmond.service
state() { X cat "/run/user/$uid/valmond/state.json" 2>/dev/null; }
for _ in $(seq 60); do [ "$(state)" = '{"units":{"web.service":0}}' ] && break; sleep 0.5; done
check "the user's timer counts the user's unit: $(state), as alice ($(X stat -c %U "/run/user/$uid/valmond/state.json" 2>/dev/null))" \
    sh -c '[ "$1" = "{\"units\":{\"web.service\":0}}" ] && [ "$2" = alice ]' sh "$(state)" \
    "$(X stat -c %U "/run/user/$uid/valmond/state.json" 2>/dev/null)"
declared() { X journalctl _UID="$uid" -o cat | grep -c 'treat unit as failed'; }
user_ctl kill --signal=KILL web.service
for _ in $(seq 60); do [ "$(declared)" -ge 1 ] && break; sleep 0.5; done
check "the user's web.service declared failed, in the user's journal ($(declared))" [ "$(declared)" = 1 ]
plugin() {
    X runuser -u alice -- env DBUS_SYSTEM_BUS_ADDRESS="unix:path=/run/user/$uid/bus" \
        /usr/lib/nagios/plugins/check_valmond -t 45 --units=web.service \
        --state-file="/run/user/$uid/valmond/check.json" | sed 's/ |.*//'
}
out=$(plugin)
check "check_valmond on the user's behalf: CRITICAL ($out)" \
    [ "$out" = "VALMOND CRITICAL - not active: web.service (failed)" ]
user_ctl start web.service
out=$(plugin)
check "check_valmond on the user's behalf: OK once the unit is active again ($out)" \
    [ "$out" = "VALMOND OK - no unit declared failed" ]
check "the page's To undo, pasted" X bash -ec "$(page_commands undo)"
check "after the undo: no timer in the user's manager ($(user_ctl is-active valmond.timer))" \
    [ "$(user_ctl is-active valmond.timer)" = inactive ]
halt

echo "user manager: $pass passed, $fail failed"
[ "$fail" = 0 ]
