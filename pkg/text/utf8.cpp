/*
 * Converts between UTF-8 bytes and code points, one character per call. DecodeRune picks the
 * sequence length from the first byte, checks the bytes that follow, then joins their payload
 * bits. A failed check yields a one-byte invalid result, so a caller stepping by size resumes at
 * the next byte. AppendRune goes the other way.
 */
#include "pkg/text/utf8.h"
#include <cstddef>
#include <string>
#include <string_view>

namespace valmond::text {

Rune DecodeRune(std::string_view s) {
  constexpr Rune kInvalid{0xFFFD, 1, false};
  auto byte = [&](size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  // Also false past the end, so a cut-off sequence is rejected before its missing bytes are read.
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned c = byte(0);
  if (c < 0x80) return {c, 1, true};
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they reach the final return, as
  // stray continuation bytes do.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kInvalid;
    // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    return {char32_t(((c & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalid;
    if (c == 0xE0 && byte(1) < 0xA0) return kInvalid;  // overlong
    if (c == 0xED && byte(1) > 0x9F) return kInvalid;  // surrogate
    return {char32_t(((c & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    if (c == 0xF0 && byte(1) < 0x90) return kInvalid;  // overlong
    if (c == 0xF4 && byte(1) > 0x8F) return kInvalid;  // past U+10FFFF
    return {char32_t(((c & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                     (byte(3) & 0x3F)),
            4, true};
  }
  return kInvalid;
}

void AppendRune(char32_t r, std::string* out) {
  // Replaced before the length is chosen, so what is written is a sequence DecodeRune accepts.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(char(r));
  } else if (r < 0x800) {
    out->push_back(char(0xC0 | (r >> 6)));
    out->push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(char(0xE0 | (r >> 12)));
    out->push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(char(0x80 | (r & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (r >> 18)));
    out->push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(char(0x80 | (r & 0x3F)));
  }
}

}  // namespace valmond::text
