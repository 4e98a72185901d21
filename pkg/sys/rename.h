// Renaming within directories.
#ifndef VALMOND_PKG_SYS_RENAME_H_
#define VALMOND_PKG_SYS_RENAME_H_

#include <sys/syscall.h>
#include <unistd.h>

namespace valmond::sys {

// renameat2(old_dir, old_name, new_dir, new_name, flags) through syscall(2):
// with no flags, renameat's call in every kernel since 3.15, and the one the
// C library's own renameat makes where there is no other (arm64, riscv64).
// The library keeps rename, renameat and renameat2 beside its printf code,
// on pages nothing else in a run touches: calling them maps 64 KiB more of
// it into every run (one page fault), where syscall(2) sits among the calls
// a run makes anyway. 0, or -1 with errno set.
inline int RenameAt(int old_dir, const char* old_name, int new_dir, const char* new_name,
                    unsigned flags = 0) {
  // syscall(2) takes its arguments as longs.
  return static_cast<int>(::syscall(SYS_renameat2, long{old_dir}, old_name, long{new_dir},
                                    new_name, static_cast<long>(flags)));
}

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_RENAME_H_
