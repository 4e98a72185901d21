/*
 * Turns text into a quoted literal for messages, one decoded character at a time. Quote walks the
 * whole text and QuoteFirstChar takes only its start; both pass the decoded Rune and the remaining
 * bytes to AppendEscaped. That appends the character's own bytes, a short backslash escape or hex
 * digits to the caller's string.
 */
#include "pkg/text/quote.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/text/utf8.h"

namespace valmond::text {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Characters that are not shown as they are: controls, and the invisible
// format and separator characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane, such as U+1FFFF.
  return (r & 0xFFFE) != 0xFFFE;                 // noncharacters
}

void AppendHex(uint32_t value, int digits, std::string* out) {
  // Highest digit first, zero-padded: 0x1B with 2 digits shifts by 4, then by 0, giving 1b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

void AppendEscaped(const Rune& r, std::string_view bytes, char quote, std::string* out) {
  // Tested before the value, which is U+FFFD here and counts as printable: a stray 0xFF would be
  // copied raw instead of becoming \xff.
  if (!r.valid) {
    out->append("\\x");
    AppendHex(static_cast<unsigned char>(bytes[0]), 2, out);
    return;
  }
  char32_t c = r.value;
  if (c == char32_t(quote) || c == '\\') {
    out->push_back('\\');
    out->push_back(char(c));
    return;
  }
  if (IsPrintable(c)) {
    out->append(bytes.substr(0, r.size));
    return;
  }
  switch (c) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (c < 0x80) {
    out->append("\\x");
    AppendHex(c, 2, out);
  } else if (c < 0x10000) {
    out->append("\\u");
    AppendHex(c, 4, out);
  } else {
    out->append("\\U");
    AppendHex(c, 8, out);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text.substr(i));
    AppendEscaped(r, text.substr(i), '"', &out);
    // At least 1 even for a bad byte, so the loop ends.
    i += r.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteFirstChar(std::string_view text, size_t* size) {
  Rune r = DecodeRune(text);
  if (size) *size = r.size;
  std::string out = "'";
  AppendEscaped(r, text, '\'', &out);
  out.push_back('\'');
  return out;
}

}  // namespace valmond::text
