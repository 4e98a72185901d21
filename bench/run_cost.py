#!/usr/bin/env python3
"""What one run of each command costs the kernel: system calls and peak memory.

    run_cost.py NAME=COMMAND...

Prints a JSON object: for each NAME, "syscalls" and "peak_kib", both taken
from one run held under ptrace, which stops it at every system call.
"syscalls" counts the calls that returned, and the execve that started the
run (as strace -c counts them: the final exit_group does not return); the
command is taken to be one process, as each measured here is. "peak_kib" is
the largest resident set the run reached, read exactly:
/proc/PID/smaps_rollup walks the page tables, and is read at every stop of
the process at a system call and at its exit. A resident set shrinks only
inside a system call (munmap, madvise, exit), so the largest of these is
the run's peak. Not VmHWM: the kernel raises it from its per-CPU counters of
pages, which fold their counts in batches of 32 pages or more, so that a
run's VmHWM comes out below resident sets read from the same process (the
protocol floor's by 130 KiB at 2,030 units listed), by a different amount
each run. Not GNU time's %M either: getrusage's ru_maxrss counts the pages
of the exec'ing parent and rounds to what the kernel last sampled.)
Each is the median of RUNS runs (environment, default 21): where a
dynamically linked program and its C library are mapped moves from run to
run, and with it which blocks of their files a run's page faults map, so
that one run's peak differs from the next by 100 KiB or more. A command
that exits other than 0 fails the run.
"""
import ctypes
import json
import os
import re
import shlex
import signal
import statistics
import sys

PTRACE_TRACEME = 0
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACESYSGOOD = 0x1
PTRACE_O_TRACEEXIT = 0x40
PTRACE_EVENT_EXIT = 6
SYSCALL_STOP = signal.SIGTRAP | 0x80

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def quiet():
    fd = os.open("/dev/null", os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)


def resident_kib(pid):
    """The resident set of pid now, exactly."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Rss:\s+(\d+)", f.read(), re.M).group(1))


def cost(argv):
    """(system calls, peak KiB) of one run of argv (the module's doc says how)."""
    pid = os.fork()
    if pid == 0:
        try:
            quiet()
            libc.ptrace(PTRACE_TRACEME, 0, None, None)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)  # stopped by the exec's SIGTRAP
    libc.ptrace(PTRACE_SETOPTIONS, pid, None, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT)
    libc.ptrace(PTRACE_SYSCALL, pid, None, None)
    calls, peak = 1, 0  # the execve, made before the first stop
    entering = True
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            break
        deliver = 0
        if os.WSTOPSIG(status) == SYSCALL_STOP:
            # (a call stops the process as it enters and as it returns)
            calls += 0 if entering else 1
            entering = not entering
            peak = max(peak, resident_kib(pid))
        elif (status >> 16) == PTRACE_EVENT_EXIT:
            peak = max(peak, resident_kib(pid))
        elif os.WSTOPSIG(status) != signal.SIGTRAP:
            deliver = os.WSTOPSIG(status)
        libc.ptrace(PTRACE_SYSCALL, pid, None, deliver)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"{' '.join(argv)}: did not exit 0")
    return calls, peak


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
            run_calls, run_peak = cost(argv)
            calls[name].append(run_calls)
            peaks[name].append(run_peak)
    json.dump({name: {"syscalls": statistics.median(calls[name]),
                      "peak_kib": statistics.median(peaks[name])} for name in commands},
              sys.stdout)


if __name__ == "__main__":
    main()
