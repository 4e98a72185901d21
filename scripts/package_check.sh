#!/usr/bin/env bash
# Installs the package that scripts/package.sh built, checks it as an
# operator would meet it, and purges it again.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

ensure_packages man-db systemd
deb=$(ls "$VALMOND_ROOT"/build/deb/valmond_*.deb)
dpkg -i "$deb" >/dev/null
trap 'dpkg --purge valmond >/dev/null' EXIT
status=0
/usr/bin/valmond --help >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || { echo "valmond --help exited $status, not 2"; exit 1; }
echo "installed: valmond --help exits 2"
echo "installed: man page $(man -w valmond)"
mapfile -t units < <(dpkg -L valmond | grep -E '/systemd/system/valmond[^/]*\.(service|timer)$')
[ ${#units[@]} = 3 ] || { echo "the package ships ${#units[@]} units, not 3: ${units[*]}"; exit 1; }
out=$(systemd-analyze verify "${units[@]}" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "installed: systemd-analyze verify accepts the units"
dpkg-query -W -f='${Conffiles}\n' valmond | grep -q ' /etc/default/valmond ' ||
    { echo "/etc/default/valmond is not a conffile"; exit 1; }
echo "installed: /etc/default/valmond is a conffile"
