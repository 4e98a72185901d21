# shellcheck shell=bash
# Shared by the scripts in this folder: package installation and builds.
# (Its variables are for the scripts that source it.)
# shellcheck disable=SC2034

VALMOND_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$VALMOND_ROOT/scripts/build_dirs.sh"
# This machine's Debian release: its code name (bookworm, trixie) and number.
HOST_RELEASE=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
HOST_RELEASE_NUMBER=$(. /etc/os-release && echo "${VERSION_ID:-12}")

# Installs the Debian packages named that are not installed yet.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    install_packages "${missing[@]}"
}
# install_packages PACKAGE[=VERSION]...: installs them, and leaves the
# services they bring off.
install_packages() {
    echo "installing: $*" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    local before
    before=$(installed_packages)
    without_starting_services apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    local new_packages
    mapfile -t new_packages < <(comm -13 <(echo "$before") <(installed_packages))
    leave_services_off "${new_packages[@]}"
}

installed_packages() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | sed -n 's/^installed //p' | sort; }

# The tests start the engines and daemons they need themselves, or run them
# inside booted roots: on a systemd host, what the scripts install neither
# starts (a policy-rc.d for the install, where none is set) nor stays enabled
# and startable (the units it enabled are disabled, stopped and masked).
without_starting_services() {
    local policy=/usr/sbin/policy-rc.d status=0
    if [ -e "$policy" ] || [ ! -d /run/systemd/system ]; then "$@"; return; fi
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    "$@" || status=$?
    rm -f "$policy"
    return $status
}
leave_services_off() {
    [ -d /run/systemd/system ] || return 0
    local package unit
    for package in "$@"; do
        for unit in $(dpkg -L "$package" 2>/dev/null |
                sed -nE 's#^(/usr)?/lib/systemd/system/([^/@]+\.(service|socket|timer|path))$#\2#p'); do
            [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ] || continue
            echo "leaving $unit ($package) disabled, stopped and masked" >&2
            systemctl disable --now --quiet "$unit" || true
            systemctl mask --quiet "$unit" || true
        done
    done
}

# The clang the checks use: the release's own (Debian 12 has 16, Debian 13
# has 19), and its packages.
clang_version_for() { if [ "$1" = bookworm ]; then echo 16; else echo 19; fi; }
clang_packages_for() {
    local v; v=$(clang_version_for "$1")
    echo "clang-$v libclang-rt-$v-dev clang-tidy-$v"
}
CLANG_VERSION=$(clang_version_for "$HOST_RELEASE")
read -r -a CLANG_PACKAGES <<<"$(clang_packages_for "$HOST_RELEASE")"

# What building needs, and what the tests need besides.
BUILD_PACKAGES=(g++ cmake ninja-build)
# lld lays out the functions a run executes (a build without it only starts
# a little slower); the test link_order checks it did.
TEST_PACKAGES=(libgtest-dev lld)
# Both system bus implementations: every D-Bus end-to-end case runs on each.
BUS_PACKAGES=(dbus-daemon dbus-broker python3-dbus python3-gi util-linux)
# Tools the state-file tests use to set ACLs, attributes and file flags.
FILE_TOOL_PACKAGES=(acl attr e2fsprogs)
# What the checks of the shipped files and the integrations run against.
DIST_PACKAGES=(mandoc man-db debhelper dpkg-dev lintian monitoring-plugins-basic
    prometheus-node-exporter python3-yaml podman busybox-static)

# What the checks of another release's root add (besides its clang: its
# own packaging tools and lintian).
RELEASE_CHECK_PACKAGES=(mandoc man-db debhelper dpkg-dev lintian
    monitoring-plugins-basic prometheus-node-exporter python3-yaml systemd)

# What boots a Debian 12 system in a container for the package's tests:
# mmdebstrap, and systemd-nspawn of the very systemd version installed (a
# newer one would upgrade the host's systemd).
ensure_boot_tools() {
    ensure_packages mmdebstrap util-linux
    dpkg-query -W -f='${Status}' systemd-container 2>/dev/null | grep -q "install ok installed" &&
        return 0
    ensure_packages systemd
    local version
    version=$(dpkg-query -W -f='${Version}' systemd)
    install_packages "systemd-container=$version"
}

# phase TEXT: announces the next step of a script.
phase() { echo "== $*"; }

# build DIR [cmake options...]: configures (once) and builds into DIR,
# showing progress every tenth step; the whole log is in DIR/build.log.
build() {
    local dir=$1; shift
    echo "building in ${dir#"$VALMOND_ROOT"/}"
    [ -f "$dir/build.ninja" ] || cmake -S "$VALMOND_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    if ! cmake --build "$dir" -- -j"$(nproc)" 2>&1 | tee "$dir/build.log" |
        awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { if ($2 % 10 == 0 || $2 == $3) { printf "  %d/%d steps\n", $2, $3; fflush() } }'; then
        cat "$dir/build.log"
        return 1
    fi
    if grep -q '^FAILED:' "$dir/build.log"; then cat "$dir/build.log"; return 1; fi
}

# run_tests DIR [EXCLUDE]: runs the suite built in DIR but the tests EXCLUDE
# matches, then names each skipped test with the reason it gave. The booted
# systems mostly wait (for boots, timers and engines), so they run at once
# after the rest has run one per core. Sets TESTS_SUMMARY to the counts read
# from ctest's JUnit file (junit_results.py): tests that ran and passed,
# failed, and skipped (ctest counts a skipped test among the passed ones;
# here it is not).
run_tests() {
    local dir=$1 exclude=${2:-} status=0 passed=0 failed=0 skipped=0
    : >"$dir/ctest.log"
    : >"$dir/skipped.log"
    run_ctest() {
        ctest --test-dir "$dir" --output-on-failure --output-junit "$dir/junit-part.xml" "$@" |
            tee -a "$dir/ctest.log" || status=$?
        local p f s
        read -r p f s < <(/usr/bin/python3 "$VALMOND_ROOT/scripts/junit_results.py" \
            "$dir/junit-part.xml" "$dir/skipped.log" || echo 0 1 0)
        passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    }
    run_ctest -j"$(nproc)" --no-tests=error -E "^booted_${exclude:+|$exclude}"
    # A run that leaves the booted tests out has no second part (ctest would
    # only say it found nothing); any other must find them.
    if [[ "$exclude" != *'^booted_'* ]]; then
        run_ctest -j12 --no-tests=error -R '^booted_' ${exclude:+-E "$exclude"}
    fi
    sort "$dir/skipped.log" | uniq -c
    TESTS_SUMMARY="$passed passed, $failed failed, $skipped skipped"
    return $status
}

# suite DIR CTEST_EXCLUDE CMAKE_OPTIONS...: builds in DIR and runs its tests
# but those CTEST_EXCLUDE matches.
suite() {
    local dir=$1 exclude=$2; shift 2
    build "$dir" "$@" && run_tests "$dir" "$exclude"
}

# Each phase's outcome, for the verdict: run_phase NAME COMMAND... runs the
# command as one phase and records how it ended; verdict prints them all on
# one line and fails if any phase failed.
PHASES=()
PHASES_FAILED=0
run_phase() {
    local name=$1 status=0 start=$SECONDS; shift
    phase "$name"
    TESTS_SUMMARY=
    "$@" || status=$?
    local detail=" in $((SECONDS - start)) s${TESTS_SUMMARY:+ ($TESTS_SUMMARY)}"
    echo "== $name: $([ "$status" = 0 ] && echo passed || echo FAILED)$detail"
    if [ "$status" = 0 ]; then
        PHASES+=("$name passed$detail")
    else
        PHASES+=("$name FAILED$detail")
        PHASES_FAILED=$((PHASES_FAILED + 1))
    fi
}
verdict() {
    local line
    line=$(printf '%s, ' "${PHASES[@]}")
    echo "== verdict: ${line%, }"
    echo "phases: $((${#PHASES[@]} - PHASES_FAILED)) passed, $PHASES_FAILED failed"
    [ "$PHASES_FAILED" = 0 ]
}

# qemu_for ARCH: the qemu-user that runs a Debian architecture's programs,
# as Debian's qemu-user-static names its binfmt entry.
qemu_for() {
    case $1 in
    arm64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
    s390x) echo qemu-s390x ;;
    *) echo "no qemu-user for $1" >&2; return 2 ;;
    esac
}

# in_private_binfmt NAME COMMAND...: runs COMMAND as root of a user
# namespace that maps every user and group to itself, with a binfmt_misc of
# its own in which Debian's qemu-user-static entry NAME (qemu-aarch64,
# qemu-arm, qemu-s390x) is registered: the target's programs then start as
# any other, their children too. The machine's own binfmt_misc is never
# touched (this takes Linux 6.7 or later).
in_private_binfmt() {
    local name=$1 fifo pid status=0; shift
    fifo=$(mktemp -u) && mkfifo "$fifo" || return
    unshare --user --mount --propagation private --kill-child sh -c '
        read -r _ <"$1" && rm -f "$1" || exit 125
        if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc; then
            echo "in_private_binfmt: no binfmt_misc of a namespace of its own here (Linux 6.7 or later)" >&2
            exit 125
        fi
        cat "/usr/lib/binfmt.d/$2.conf" >/proc/sys/fs/binfmt_misc/register || exit 125
        shift 2
        exec "$@"' sh "$fifo" "$name" "$@" &
    pid=$!
    # The maps are written from outside, once the namespace is there.
    while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
    echo "0 0 4294967295" >"/proc/$pid/uid_map" && echo "0 0 4294967295" >"/proc/$pid/gid_map" ||
        { kill "$pid"; rm -f "$fifo"; return 1; }
    echo go >"$fifo"
    wait "$pid" || status=$?
    return $status
}

# The first Debian mirror among the machine's apt sources (deb822 or
# one-line form), without the security archive: where a chroot of another
# release comes from.
debian_mirror() {
    {
        sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
        sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\([^[:space:]]*\).*/\2/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
        true  # some of those files need not exist
    } | grep -v -e security -e '^file:' | grep -E '/debian/?$' | head -n 1
}
