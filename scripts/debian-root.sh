#!/usr/bin/env bash
# Runs a command in a Debian root of another release, with this tree at
# /src and /sys/fs/cgroup as a plain cgroup2 mount (the unified layout of a
# systemd host, whatever this machine has):
#   debian-root.sh SUITE COMMAND...      e.g. debian-root.sh trixie bash scripts/test.sh
# (SUITE-main, e.g. bookworm-main: see below.)
# The root, with what building and testing need, is made once (about 80 s)
# under build/roots/SUITE, whole or not at all; its /src/build is
# build/in-SUITE here. The command runs in private mount namespaces, so
# nothing is left mounted on the host.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

suite=$1; shift
# What building and testing need; SUITE-main (bookworm-main) is that
# release from its main archive alone, without the security archive, whose
# packages may be missing for some architecture (Debian 12's LTS security
# archive has no s390x), for building packages only.
release=${suite%-main} sources=
read -r -a clang_packages <<<"$(clang_packages_for "$release")"
packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BUS_PACKAGES[@]}" "${FILE_TOOL_PACKAGES[@]}"
    "${RELEASE_CHECK_PACKAGES[@]}" "${clang_packages[@]}" build-essential git strace)
ensure_boot_tools
if [ "$release" != "$suite" ]; then
    sources=$(mktemp)
    trap 'rm -f "$sources"' EXIT
    echo "deb $(debian_mirror) $release main" >"$sources"
    packages=("${BUILD_PACKAGES[@]}" build-essential debhelper dpkg-dev lintian lld pkgconf systemd)
fi
roots=$VALMOND_ROOT/build/roots
root=$roots/$suite
mkdir -p "$roots"
(
    flock 9
    [ -e "$root/.complete" ] && exit 0
    rm -rf "$root.new"
    echo "making the $suite root (log: build/roots/$suite.log)"
    include=$(printf '%s,' "${packages[@]}")
    BD_SUITE=$release BD_SOURCES=$sources BD_INCLUDE=${include%,} bash "$VALMOND_ROOT/tests/fixtures/booted-debian.sh" \
        mkroot "$root.new" >"$roots/$suite.log" 2>&1 || { tail -n 30 "$roots/$suite.log"; exit 1; }
    # A machine id, as an installed system has (dbus-broker will not start
    # without one).
    chroot "$root.new" systemd-machine-id-setup >/dev/null
    touch "$root.new/.complete"
    rm -rf "$root"
    mv "$root.new" "$root"
) 9>"$roots/.$suite.lock"

# Its builds go to a build directory of their own (build/in-SUITE here),
# so that nothing configured for this host is taken for the root's.
build_dir=$(root_build_dir "$suite")
mkdir -p "$root/src" "$build_dir"
# (The root's own /tmp and /run are fresh tmpfs; its /dev is the host's.)
unshare --mount --propagation private -- bash -ec '
root=$1 src=$2 suite=$3 build_dir=$4; shift 4
# The root a mount point of its own, as / is on a host: mount namespaces
# made inside (unshare, systemd) need it.
mount --bind "$root" "$root"
mount --rbind "$src" "$root/src"
mount --bind "$build_dir" "$root/src/build"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
# Whatever the host has there (a cgroup2 mount, or the split layout under a
# tmpfs), the root gets a plain cgroup2 mount.
umount -l "$root/sys/fs/cgroup"
mount -t cgroup2 none "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CI="${CI:-}" VALMOND_REQUIRE_ALL="${VALMOND_REQUIRE_ALL:-}" \
    VALMOND_IN_ROOT="$suite" bash -c "cd /src && exec \"\$@\"" sh "$@"' \
    sh "$root" "$VALMOND_ROOT" "$suite" "$build_dir" "$@"
