#!/bin/sh
# Builds the valmond image from Containerfile, offline:
#   build-image.sh VALMOND_BINARY [TAG]
# VALMOND_BINARY must be the static build; busybox comes from Debian's
# busybox-static (/bin/busybox), with a link for each tool the wrappers use.
set -eu
binary=$1 tag=${2:-valmond:0.2.0}
here=$(cd "$(dirname "$0")" && pwd)
context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
mkdir "$context/bin"
cp /bin/busybox "$context/bin/busybox"
for tool in sh cp sed grep head tail tr sleep dirname kill; do
    ln -s busybox "$context/bin/$tool"
done
cp "$binary" "$context/valmond"
# The plugin: in the source tree beside contrib/nagios, or as the package
# installs it.
for plugin in "$here/../nagios/check_valmond" /usr/lib/nagios/plugins/check_valmond; do
    [ -x "$plugin" ] && break
done
cp "$plugin" "$here/check_valmond_npd" "$here/Containerfile" "$context/"
podman build --network=none -f "$context/Containerfile" -t "$tag" "$context"
