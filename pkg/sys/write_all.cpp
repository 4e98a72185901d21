#include "pkg/sys/write_all.h"

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include "pkg/sys/sys_error.h"

namespace valmond::sys {

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that accepts nothing would otherwise repeat forever.
    if (n == 0) return kShortWrite;
    bytes.remove_prefix(size_t(n));
  }
  return 0;
}

DurableWrite WriteDurably(int fd, std::string_view bytes) {
  if (!bytes.empty()) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    ssize_t n = ::pwritev2(fd, &part, 1, -1, RWF_SYNC);
    if (n == ssize_t(bytes.size())) return {};
    // A kernel or C library without the flag, or a write interrupted before
    // it began, leaves the whole of it to the two steps.
    if (n < 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL && errno != EINTR) {
      return {errno, 0};
    }
    if (n > 0) bytes.remove_prefix(size_t(n));
  }
  if (int err = WriteAll(fd, bytes)) return {err, 0};
  if (::fsync(fd) != 0) return {0, errno};
  return {};
}

}  // namespace valmond::sys
