// The state file's text: {"units":{"<name>":<counter>,...}} and a line feed.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_JSON_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_JSON_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace valmond::internal {

using Counters = std::map<std::string, int64_t>;

// The file's bytes: compact, names in byte order, names escaped for HTML-safe
// JSON (<, >, &, U+2028, U+2029 as \u escapes; invalid UTF-8 as \ufffd).
std::string MarshalState(const Counters& units);

// Supplies the next chunk of input; an empty chunk is the end of the input.
// The chunk must stay valid until the next call. Errors are texts.
using ChunkSource = std::function<std::expected<std::string_view, std::string>()>;

// Reads the first JSON value of the input, and nothing after it. The value
// is an object whose members named "units" (matched exactly or by simple case
// folding) hold the counters, or null. Returns the counters, nullopt when the
// value names no counter map (null, no "units" member, or a last "units" that
// is null), or the error text: "EOF", "unexpected EOF", "invalid character
// ...", or a "json: cannot unmarshal ..." type mismatch.
std::expected<std::optional<Counters>, std::string> UnmarshalState(const ChunkSource& source);

// The same over bytes held in memory.
std::expected<std::optional<Counters>, std::string> UnmarshalState(std::string_view text);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_JSON_H_
