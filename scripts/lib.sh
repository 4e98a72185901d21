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

# What building and testing need.
BUILD_PACKAGES=(g++ cmake ninja-build libgtest-dev)
BUS_PACKAGES=(dbus-daemon python3-dbus python3-gi util-linux)

# build DIR [cmake options...]: configures (once) and builds into DIR.
build() {
    local dir=$1; shift
    [ -f "$dir/build.ninja" ] || cmake -S "$VALMOND_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    if ! cmake --build "$dir" -- -j"$(nproc)" >"$dir/build.log" 2>&1; then
        cat "$dir/build.log"
        return 1
    fi
}
