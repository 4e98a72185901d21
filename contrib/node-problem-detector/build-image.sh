#!/bin/sh
# Builds the valmond image from Containerfile, offline:
#   build-image.sh CHECK_VALMOND_BINARY [TAG]
# CHECK_VALMOND_BINARY must be the static build; busybox comes from Debian's
# busybox-static (/bin/busybox), with a link for each tool the wrappers use.
set -eu
binary=$1 tag=${2:-valmond:0.4.5}
here=$(cd "$(dirname "$0")" && pwd)
context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
mkdir "$context/bin"
cp /bin/busybox "$context/bin/busybox"
for tool in sh cp dirname; do
    ln -s busybox "$context/bin/$tool"
done
cp "$binary" "$context/check_valmond"
cp "$here/check_valmond_npd" "$here/Containerfile" "$context/"
podman build --network=none -f "$context/Containerfile" -t "$tag" "$context"
