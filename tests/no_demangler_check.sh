#!/bin/sh
# no_demangler_check.sh PROGRAM: fails where PROGRAM carries the C++
# runtime's demangler, which its link leaves out (pkg/sys/no_demangler.cpp):
# a name of the demangler's own among PROGRAM's symbols means the stand-in
# was not linked, or no longer keeps the real one out.
set -eu
program=$1
command -v nm >/dev/null || { echo "skipped: needs nm (Debian package binutils)"; exit 77; }
symbols=$(nm --defined-only "$program")  # (a program nm cannot read fails here)
found=$(printf '%s\n' "$symbols" |
    awk '$3 ~ /^(d_print_comp|d_demangle|cplus_demangle_)/ { printf "%s ", $3 }')
if [ -n "$found" ]; then
    echo "FAIL: $program carries the C++ runtime's demangler: $found"
    exit 1
fi
echo "ok: $program carries no demangler"
