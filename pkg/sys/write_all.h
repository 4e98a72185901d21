// Writing a whole buffer to a blocking descriptor.
#ifndef VALMOND_PKG_SYS_WRITE_ALL_H_
#define VALMOND_PKG_SYS_WRITE_ALL_H_

#include <string_view>

namespace valmond::sys {

// Writes all of `bytes`, retrying after interrupted and partial writes.
// Returns 0, the errno of the failed write, or kShortWrite.
int WriteAll(int fd, std::string_view bytes);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_WRITE_ALL_H_
