# The functions one native run of a program executes, for the link order:
#     gdb -batch -x native_functions.py --args PROGRAM ARGS...
# writes them, one a line, to the file named by $NATIVE_FUNCTIONS_OUT.
#
# Callgrind sees a run as valgrind's virtual processor makes it, and that
# differs from a real one: it offers no vDSO, so a static program never
# sets one up (symbol lookups, a link map), and no AVX-512, so the C library
# picks other variants of its string routines. A breakpoint at each
# function, dropped at its first hit, sees the run this machine makes.
import os
import subprocess

import gdb

RANK = {"T": 0, "W": 0, "i": 0, "t": 1, "w": 1}  # a global name before a local one


class FirstCall(gdb.Breakpoint):
    def __init__(self, address, name, seen):
        super().__init__("*0x%x" % address, internal=True)
        self.name, self.seen = name, seen

    def stop(self):
        self.seen.append(self.name)
        self.enabled = False
        return False  # go on


def functions(program):
    """Address -> the best name of each function `program` defines."""
    out = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True,
                         check=True).stdout
    best = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in RANK:
            name = parts[2]
            # Of a function's aliases, the one callgrind would give: the
            # public name ("fstatat", not "__GI___fstatat").
            rank = (RANK[parts[1]], len(name) - len(name.lstrip("_")), len(name), name)
            address = int(parts[0], 16)
            best[address] = min(best.get(address, rank), rank)
    return {address: rank[-1] for address, rank in best.items()}


def main():
    seen = []
    gdb.execute("set pagination off")
    for address, name in functions(gdb.current_progspace().filename).items():
        FirstCall(address, name, seen)
    gdb.execute("run", to_string=True)
    with open(os.environ["NATIVE_FUNCTIONS_OUT"], "w") as out:
        out.writelines(name + "\n" for name in seen)


main()
