/*
 * Drains a buffer through repeated write(2) calls, dropping from its front what each call
 * accepted.
 */
#include "pkg/sys/write_all.h"

#include <sys/types.h>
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

}  // namespace valmond::sys
