#!/usr/bin/env python3
"""Checks that the functions a run executes were laid side by side.

    link_order_check.py BINARY ORDER_FILE ORDERED

ORDERED is what the build says (ON where it linked with the order file).
Fails where too many of valmond's own listed functions are missing from the
binary (renamed since the list was made: run scripts/link-order.sh; the C
and C++ libraries' own functions and the compiler's clones differ from one
release to the next, and are not counted), or where those present are
spread far wider than their own size (the linker was not given the list, or
ignored it), or where the read-only objects listed after them are. Exits 77
(skipped) where the build could not order them; where VALMOND_REQUIRE_ALL is
set, that fails instead.
"""
import os
import subprocess
import sys

PRESENT_AT_LEAST = 0.8   # of valmond's own listed functions found in the binary
SPREAD_AT_MOST = 2.5     # their span over their total size (about 1.6 laid out, 5 not)
DATA_MARK = "# The read-only data"  # where scripts/link-order.sh ends the functions
DATA_SPAN_AT_MOST = 4096  # the read-only objects' span, where that is more than SPREAD_AT_MOST's


def skip(reason):
    print("skipped: " + reason)
    if os.environ.get("VALMOND_REQUIRE_ALL"):
        print("(every test is required: VALMOND_REQUIRE_ALL)")
        sys.exit(1)
    sys.exit(77)


def symbols(binary, kinds):
    """Name -> (address, size) of the binary's symbols of nm's `kinds`."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in kinds and int(parts[1], 16) > 0:
            found.setdefault(parts[3], (int(parts[0], 16), int(parts[1], 16)))
    return found


def functions(binary):
    """Name -> (address, size) of the binary's code symbols."""
    return symbols(binary, "tTWi")


def main():
    binary, order_file, ordered = sys.argv[1:4]
    if ordered != "ON":
        skip("needs ld.lld (Debian package lld) to lay out the functions a run executes")
    listed, data = [], []
    part = listed  # the functions, then the read-only data
    with open(order_file) as f:
        for line in f:
            name = line.split("#")[0].strip()
            if line.startswith(DATA_MARK):
                part = data
            elif name:
                part.append(name)
    found = functions(binary)
    present = [found[name] for name in listed if name in found]
    print(f"{len(present)} of {len(listed)} listed functions are in the binary")
    own = [name for name in listed if "7valmond" in name and "." not in name]
    missing = [name for name in own if name not in found]
    share = 1 - len(missing) / len(own)
    print(f"{len(own) - len(missing)} of valmond's own {len(own)} are ({share:.0%})")
    if share < PRESENT_AT_LEAST:
        print("missing, for instance: " + ", ".join(missing[:5]))
        print(f"FAIL: under {PRESENT_AT_LEAST:.0%}: the list is stale; run scripts/link-order.sh")
        return 1
    span = max(a + s for a, s in present) - min(a for a, _ in present)
    total = sum(s for _, s in present)
    print(f"they span {span} bytes for {total} bytes of code ({span / total:.2f} times)")
    if span > SPREAD_AT_MOST * total:
        print(f"FAIL: spread over more than {SPREAD_AT_MOST} times their size: not laid out in order")
        return 1
    return check_data(binary, data)


def check_data(binary, listed):
    """The listed read-only objects that are in the binary lie together."""
    found = symbols(binary, "rR")
    present = [found[name] for name in listed if name in found]
    print(f"{len(present)} of {len(listed)} listed read-only objects are in the binary")
    if not present:
        return 0  # another C library's names; valmond's own may all be strings
    span = max(a + s for a, s in present) - min(a for a, _ in present)
    total = sum(s for _, s in present)
    print(f"they span {span} bytes for {total} bytes of data")
    if span > max(SPREAD_AT_MOST * total, DATA_SPAN_AT_MOST):
        print("FAIL: the read-only data a run reads is not laid out together")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
