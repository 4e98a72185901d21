#!/usr/bin/env bash
# The package's autopkgtests (debian/tests) as the archive's CI runs them:
# autopkgtest itself, against the built package, on a booted Debian 12 or
# 13 system (systemd as PID 1, its own system bus), the testbed reached
# with autopkgtest's null runner from inside it. Every test must PASS in
# autopkgtest's own summary; its whole log is left in
# BUILD_DIR/autopkgtest-RELEASE.log. Run by ctest, once per release:
#   booted_autopkgtest.sh bookworm|trixie BUILD_DIR
set -uo pipefail
suite=$1 build=$2
# (autopkgtest reads a source tree with dpkg-dev's tools.)
export BD_INCLUDE=autopkgtest,dpkg-dev
. "$(dirname "$0")/fixtures/booted-bench.sh" "$suite" autopkgtest "$build"

boot "$root" --ephemeral
# autopkgtest's source tree: the package's debian/ is all it reads.
tar -C "$src" -cf - debian | X sh -c 'rm -rf /var/tmp/src && mkdir /var/tmp/src && tar -C /var/tmp/src -xf -'
X sh -c 'cat > /var/tmp/valmond.deb' <"$deb"
# The testbed has no network: autopkgtest's apt gets the package from the
# local repository it makes, and nothing else.
X sh -c 'mkdir -p /var/tmp/apt-sources && mv /etc/apt/sources.list.d/* /etc/apt/sources.list /var/tmp/apt-sources/ 2>/dev/null; true'
# The null runner runs the tests on the system it is in, and this one is a
# booted container, as the tests ask: Debian 13's runner does not claim
# one, so there autopkgtest is told the restriction is met.
X sh -c 'met=; autopkgtest-virt-null --help | grep -q -- --fake-capability &&
    met=--ignore-restrictions=isolation-container
    cd /var/tmp && autopkgtest $met --output-dir=/var/tmp/out ./valmond.deb ./src/ -- null' \
    >"$work/autopkgtest.log" 2>&1
status=$?
cp "$work/autopkgtest.log" "$build/autopkgtest-$suite.log"
# Each step's line, as the tests print them, and autopkgtest's errors.
grep -E '^(ok|FAIL): |ERROR' \
    "$work/autopkgtest.log" | sed 's/^/       /'
summary=$(X cat /var/tmp/out/summary 2>/dev/null)
echo "autopkgtest's summary:"
echo "$summary" | sed 's/^/       /'
tests=$(sed -n 's/^Tests: //p' "$src/debian/tests/control" | tr '\n' ' ')
for t in $tests; do
    result=$(awk -v t="$t" '$1 == t { print $2 }' <<<"$summary")
    check "autopkgtest $t: ${result:-no result}" [ "$result" = PASS ]
done
check "autopkgtest's exit status: $status" [ "$status" = 0 ]
halt

echo "autopkgtest on $suite: $pass passed, $fail failed"
[ "$fail" = 0 ]
