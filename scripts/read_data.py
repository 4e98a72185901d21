#!/usr/bin/env python3
"""The read-only data a run reads, for the linker to lay beside each other.

    read_data.py BINARY TRACE

TRACE is valgrind's lackey output (--trace-mem=yes) of one run of BINARY, a
static build: its loads name the addresses read. Prints, one a line, the
symbols of the read-only objects those addresses fall in, in the order they
were first read. The C library's own tables (the processor cache table, the
library search path) sit wherever its objects happen to land among the
read-only data; a run that reads three of them far apart maps three more
64 KiB blocks of the file. Read-only data without a symbol (merged string
literals) cannot be ordered, and is left out.
"""
import bisect
import subprocess
import sys


def read_only_objects(binary):
    """(address, size, name) of the binary's read-only data symbols, sorted."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True,
                         check=True).stdout
    objects = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "rR" and int(parts[1], 16) > 0:
            objects.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    return sorted(objects)


def main():
    binary, trace = sys.argv[1:3]
    objects = read_only_objects(binary)
    starts = [start for start, _, _ in objects]
    seen = {}
    with open(trace) as f:
        for line in f:
            # " L 0021fdc8,8": a load of 8 bytes; " M" modifies, and reads first.
            if not line.startswith((" L ", " M ")):
                continue
            address = int(line[3:].split(",")[0], 16)
            i = bisect.bisect_right(starts, address) - 1
            if i >= 0 and address < objects[i][0] + objects[i][1]:
                seen.setdefault(objects[i][2], None)
    for name in seen:
        print(name)


if __name__ == "__main__":
    main()
