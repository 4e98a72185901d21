// The value types of the command-line options. Each parser returns the
// value or the reason it was rejected.
#ifndef VALMOND_CMD_VALMOND_VALUE_SYNTAX_H_
#define VALMOND_CMD_VALMOND_VALUE_SYNTAX_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace valmond {

// One record of comma-separated values: "a,b" -> {a, b}; quoted fields
// ("a,b",c) may hold commas, doubled quotes and line breaks; only the first
// line (record) counts. "" gives an empty list.
std::expected<std::vector<std::string>, std::string> ParseUnitList(std::string_view value);

// A signed duration: "1h30m", "1.5s", "-250ms", "0". Units ns, us, µs, μs,
// ms, s, m, h.
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view value);

// An unsigned 64-bit integer: decimal, 0x/0o/0b prefixes, leading-0 octal,
// underscores between digits.
std::expected<uint64_t, std::string> ParseUint64(std::string_view value);

// The short form of a duration: 1m0s, 1.5s, 250ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace valmond

#endif  // VALMOND_CMD_VALMOND_VALUE_SYNTAX_H_
