// The pieces of a console record: its time stamp and its JSON strings.
#ifndef VALMOND_PKG_LOGGING_ENCODER_H_
#define VALMOND_PKG_LOGGING_ENCODER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace valmond::logging {

// Appends `unix_ns` as local time, e.g. 2024-05-14T09:30:00.125+0200 (or a
// trailing Z in UTC). Milliseconds are truncated.
void AppendTime(int64_t unix_ns, std::string* out);

// Appends `value` as a JSON string: quote, backslash and control bytes
// escaped, each byte that starts no valid UTF-8 sequence as \ufffd, all else
// (including '<', '>', '&' and 0x7F) unchanged.
void AppendJsonString(std::string_view value, std::string* out);

}  // namespace valmond::logging

#endif  // VALMOND_PKG_LOGGING_ENCODER_H_
