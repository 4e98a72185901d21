// Writing a whole buffer to a blocking descriptor, and to its device.
#ifndef VALMOND_PKG_SYS_WRITE_ALL_H_
#define VALMOND_PKG_SYS_WRITE_ALL_H_

#include <string_view>

namespace valmond::sys {

// Writes all of `bytes`, retrying after interrupted and partial writes.
// Returns 0, the errno of the failed write, or kShortWrite.
int WriteAll(int fd, std::string_view bytes);

// What WriteDurably found: 0 for each step, or the errno of the one that
// failed.
struct DurableWrite {
  int write_err = 0;  // or kShortWrite
  int flush_err = 0;
};

// Writes all of `bytes` at the file's offset and flushes them with the
// file's metadata, as fsync does: in one call where the kernel takes a
// synchronous write (RWF_SYNC, Linux 4.7), so that a store waits on one
// system call fewer; otherwise, and for whatever a short write left, by
// WriteAll and then fsync.
DurableWrite WriteDurably(int fd, std::string_view bytes);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_WRITE_ALL_H_
