/*
 * Appends a string to a caller's buffer as a quoted JSON literal. A table built at compile time
 * marks the bytes that need no escape, so a run of them is copied in one append. The byte that
 * ends a run goes to DecodeRune if it is 0x80 or above, and to the switch otherwise.
 */
#include "pkg/text/json_string.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/text/utf8.h"

namespace valmond::text {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Bytes that go out as they are, per escaping.
constexpr std::array<bool, 256> PlainBytes(bool html_safe) {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false so that they end a run and get decoded.
  for (int c = 0x20; c < 0x80; c++) plain[size_t(c)] = true;
  plain['"'] = plain['\\'] = false;
  if (html_safe) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlain = PlainBytes(false);
constexpr std::array<bool, 256> kHtmlSafe = PlainBytes(true);

}  // namespace

void AppendJsonString(std::string_view value, JsonEscaping escaping, std::string* out) {
  const std::array<bool, 256>& plain = escaping == JsonEscaping::kHtmlSafe ? kHtmlSafe : kPlain;
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    size_t run = i;
    while (run < value.size() && plain[static_cast<unsigned char>(value[run])]) run++;
    out->append(value.substr(i, run - i));
    if (run == value.size()) break;
    i = run;
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      Rune r = DecodeRune(value.substr(i));
      if (!r.valid) {
        out->append("\\ufffd");
      } else if (escaping == JsonEscaping::kHtmlSafe && (r.value == 0x2028 || r.value == 0x2029)) {
        out->append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(value.substr(i, r.size));
      }
      // The loop moves on only if the size is at least 1, for invalid input too.
      i += r.size;
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    i++;
  }
  out->push_back('"');
}

}  // namespace valmond::text
