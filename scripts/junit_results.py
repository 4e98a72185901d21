#!/usr/bin/env python3
"""Reads ctest's JUnit file: prints "PASSED FAILED SKIPPED" (a skipped test
is not counted as passed), and appends to SKIPPED_LOG one line per skipped
test with the reason it gave.

  junit_results.py JUNIT_FILE SKIPPED_LOG
"""
import sys
import xml.etree.ElementTree as ET


def reason(case):
    """What the test said of why it skipped: GoogleTest's message after its
    "file:line: Skipped" line, or a script's "skipped: ..." line."""
    out = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(out):
        if line.endswith(": Skipped") and i + 1 < len(out):
            return out[i + 1].strip()
        if line.startswith("skipped: "):
            return line[len("skipped: "):].strip()
    skipped = case.find("skipped")
    return skipped.get("message", "") if skipped is not None else ""


def main():
    passed = failed = skipped = 0
    with open(sys.argv[2], "a") as log:
        for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
            if case.find("skipped") is not None:
                skipped += 1
                log.write("  skipped: %s\n" % reason(case))
            elif case.get("status") == "run":
                passed += 1
            else:
                failed += 1
    print(passed, failed, skipped)


if __name__ == "__main__":
    main()
