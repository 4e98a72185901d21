#!/usr/bin/env python3
"""Runs commands in paired rounds and prints the median of per-round ratios.

    paired_rounds.py ROUNDS BASE NAME=COMMAND...

Each round runs every command once, in a shuffled order, timing each from
spawn to exit and counting its minor page faults (wait4's rusage). A ratio
is taken within a round, so that the machine's drift over minutes (2x on a
shared VM) cancels out; the figure is the median over rounds. Prints one
line per command: its median ms, median page faults, and its median ratios
of time and page faults to BASE and to every other command. A command that
exits other than 0 fails the run.
"""
import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import time


QUIET = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
         (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=QUIET)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        again = subprocess.run(argv, capture_output=True, text=True)
        sys.exit(f"{' '.join(argv)}: exit {os.waitstatus_to_exitcode(status)}; "
                 f"once more: {again.stdout}{again.stderr}")
    return elapsed / 1e6, usage.ru_minflt


def main():
    rounds, base = int(sys.argv[1]), sys.argv[2]
    commands = dict(arg.split("=", 1) for arg in sys.argv[3:])
    argvs = {name: shlex.split(cmd) for name, cmd in commands.items()}
    for argv in argvs.values():  # warm caches and the manager
        run_once(argv)
    samples = {name: [] for name in argvs}
    for _ in range(rounds):
        order = list(argvs)
        random.shuffle(order)
        for name in order:
            samples[name].append(run_once(argvs[name]))
    result = {}
    for name, runs in samples.items():
        ratios = {}
        for other in argvs:
            if other != name:
                ratios[other] = {
                    "time": statistics.median(a[0] / b[0] for a, b in zip(runs, samples[other])),
                    "faults": statistics.median(a[1] / b[1] for a, b in zip(runs, samples[other])),
                }
        result[name] = {
            "ms": statistics.median(r[0] for r in runs),
            "faults": statistics.median(r[1] for r in runs),
            "ratios": ratios,
        }
    json.dump({"rounds": rounds, "base": base, "commands": commands, "results": result},
              sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
