# Shared by the scripts in this folder: package installation and builds.

VALMOND_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages named that are not installed yet.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building needs, and what the tests need besides.
BUILD_PACKAGES=(g++ cmake ninja-build)
TEST_PACKAGES=(libgtest-dev)
# Both system bus implementations: every D-Bus end-to-end case runs on each.
BUS_PACKAGES=(dbus-daemon dbus-broker python3-dbus python3-gi util-linux)
# Tools the state-file tests use to set ACLs, attributes and file flags.
FILE_TOOL_PACKAGES=(acl attr e2fsprogs)
# What the checks of the shipped files and the integrations run against.
DIST_PACKAGES=(mandoc man-db debhelper dpkg-dev lintian monitoring-plugins-basic
    prometheus-node-exporter python3-yaml podman busybox-static)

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
    echo "installing: systemd-container=$version" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "systemd-container=$version" >/dev/null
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

# run_tests DIR [CTEST OPTIONS...]: runs the suite built in DIR, then names
# each skipped test with the reason it gave. Sets TESTS_SUMMARY to ctest's
# count.
run_tests() {
    local dir=$1 status=0; shift
    ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@" | tee "$dir/ctest.log" || status=$?
    awk '/: Skipped$/ { getline reason; print "  skipped: " reason }' \
        "$dir/Testing/Temporary/LastTest.log" | sort | uniq -c
    TESTS_SUMMARY=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 run, \1 failed/p' \
        "$dir/ctest.log" | tail -n 1)
    return $status
}

# Each phase's outcome, for the verdict: run_phase NAME COMMAND... runs the
# command as one phase and records how it ended; verdict prints them all on
# one line and fails if any phase failed.
PHASES=()
PHASES_FAILED=0
run_phase() {
    local name=$1 status=0; shift
    phase "$name"
    TESTS_SUMMARY=
    "$@" || status=$?
    local detail=${TESTS_SUMMARY:+ ($TESTS_SUMMARY)}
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
