// The time stamp of a console record.
#ifndef VALMOND_PKG_LOGGING_ENCODER_H_
#define VALMOND_PKG_LOGGING_ENCODER_H_

#include <cstdint>
#include <string>

namespace valmond::logging {

// Appends `unix_ns` as local time, e.g. 2024-05-14T09:30:00.125+0200 (or a
// trailing Z in UTC). Milliseconds are truncated.
void AppendTime(int64_t unix_ns, std::string* out);

}  // namespace valmond::logging

#endif  // VALMOND_PKG_LOGGING_ENCODER_H_
