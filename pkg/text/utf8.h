// Decoding UTF-8 one character at a time, strictly: overlong forms,
// surrogates and values past U+10FFFF are invalid.
#ifndef VALMOND_PKG_TEXT_UTF8_H_
#define VALMOND_PKG_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace valmond::text {

struct Rune {
  char32_t value;  // U+FFFD when !valid
  size_t size;     // bytes taken; 1 when !valid
  bool valid;
};

// Decodes the character at the start of `s` (which must not be empty).
Rune DecodeRune(std::string_view s);

// Appends `rune` encoded as UTF-8.
void AppendRune(char32_t rune, std::string* out);

}  // namespace valmond::text

#endif  // VALMOND_PKG_TEXT_UTF8_H_
