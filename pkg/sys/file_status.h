// The status of an open file.
#ifndef VALMOND_PKG_SYS_FILE_STATUS_H_
#define VALMOND_PKG_SYS_FILE_STATUS_H_

#include <fcntl.h>
#include <sys/stat.h>

namespace valmond::sys {

// fstat(fd, st), asked the way the C library asks it: by an empty name with
// AT_EMPTY_PATH. The library passes an empty name of its own, and the
// kernel's read of it maps pages of the library's read-only data into a run
// that touches nothing else there (64 KiB or more, a page fault); this one
// passes the caller's. 0, or -1 with errno set.
inline int FileStatus(int fd, struct stat* st) { return ::fstatat(fd, "", st, AT_EMPTY_PATH); }

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_FILE_STATUS_H_
