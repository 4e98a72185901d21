// JSON strings as this program writes them: quote, backslash and control
// bytes escaped (\n, \r, \t, else \u00XX), each byte that starts no valid
// UTF-8 sequence as \ufffd, everything else as it is, unless escaping for
// HTML too.
#ifndef VALMOND_PKG_TEXT_JSON_STRING_H_
#define VALMOND_PKG_TEXT_JSON_STRING_H_

#include <string>
#include <string_view>

namespace valmond::text {

enum class JsonEscaping {
  kPlain,     // '<', '>', '&' and 0x7F as they are
  kHtmlSafe,  // also '<', '>', '&' as \u003c..., U+2028 and U+2029 as \u2028, \u2029
};

// Appends `value` in double quotes.
void AppendJsonString(std::string_view value, JsonEscaping escaping, std::string* out);

}  // namespace valmond::text

#endif  // VALMOND_PKG_TEXT_JSON_STRING_H_
