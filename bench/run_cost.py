#!/usr/bin/env python3
"""What one run of each command costs the kernel: system calls and peak memory.

    run_cost.py NAME=COMMAND...

Prints a JSON object: for each NAME, "syscalls" (every system call of one
run as strace -f -c counts them: execve included, the final exit_group not) and "peak_kib"
(the largest resident set the run reached, VmHWM, read from /proc while
the process is held at its exit under ptrace: GNU time's %M reports
getrusage's ru_maxrss, which counts the pages of the exec'ing parent and
rounds to what the kernel last sampled, so it is wrong both ways here).
Each is the median of RUNS runs (environment, default 21): where a
dynamically linked program and its C library are mapped moves from run to
run, and with it which 64 KiB blocks of their files a run's page faults
map, so that one run's peak differs from the next by 100 KiB or more. A
command that exits other than 0 fails the run.
"""
import ctypes
import json
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile

PTRACE_TRACEME = 0
PTRACE_CONT = 7
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACEEXIT = 0x40
PTRACE_EVENT_EXIT = 6

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def quiet():
    fd = os.open("/dev/null", os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)


def peak_kib(argv):
    """VmHWM of one run of argv, read as it exits."""
    pid = os.fork()
    if pid == 0:
        try:
            quiet()
            libc.ptrace(PTRACE_TRACEME, 0, None, None)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)  # stopped by the exec's SIGTRAP
    libc.ptrace(PTRACE_SETOPTIONS, pid, None, PTRACE_O_TRACEEXIT)
    libc.ptrace(PTRACE_CONT, pid, None, None)
    peak = None
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        deliver = 0
        if os.WIFSTOPPED(status) and (status >> 16) == PTRACE_EVENT_EXIT:
            with open(f"/proc/{pid}/status") as f:
                peak = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
        elif os.WIFSTOPPED(status) and os.WSTOPSIG(status) != signal.SIGTRAP:
            deliver = os.WSTOPSIG(status)
        libc.ptrace(PTRACE_CONT, pid, None, deliver)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"{' '.join(argv)}: did not exit 0")
    return peak


def syscalls(argv):
    """System calls of one run of argv."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-o", out.name, *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total = [line for line in out.read().splitlines() if line.rstrip().endswith("total")]
    # "100.00    0.000292           3        96         1 total": calls, then errors.
    fields = total[-1].split()
    return int(fields[3])


def main():
    runs = int(os.environ.get("RUNS", "21"))
    commands = {name: shlex.split(command)
                for name, command in (arg.split("=", 1) for arg in sys.argv[1:])}
    calls = {name: [] for name in commands}
    peaks = {name: [] for name in commands}
    # Round by round, every command once: how much of the C library's file
    # the page cache holds in large blocks drifts as the machine reclaims
    # memory, and each command's runs should meet the same drift.
    for _ in range(runs):
        for name, argv in commands.items():
            calls[name].append(syscalls(argv))
            peaks[name].append(peak_kib(argv))
    json.dump({name: {"syscalls": statistics.median(calls[name]),
                      "peak_kib": statistics.median(peaks[name])} for name in commands},
              sys.stdout)


if __name__ == "__main__":
    main()
