// A file naming the units to check, for agents whose command lines are too
// short for hundreds of names (NRPE reads 2,047 bytes of one): one unit per
// line, a "#" starting a comment, blank lines and the spaces around a name
// left out. It is read under the state file's trust rule (pkg/sys/trust.h),
// so that no other user can choose what is checked.
#ifndef VALMOND_CMD_CHECK_VALMOND_UNITS_FILE_H_
#define VALMOND_CMD_CHECK_VALMOND_UNITS_FILE_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::plugin {

// A units file holds names, not data: anything larger is refused.
inline constexpr size_t kMaxUnitsFileSize = size_t{1} << 20;

// The units named in `text`, in their order.
std::vector<std::string> ParseUnitsFile(std::string_view text);

// The units the file at `path` names; or why it cannot be read.
std::expected<std::vector<std::string>, std::string> ReadUnitsFile(const std::string& path);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_UNITS_FILE_H_
