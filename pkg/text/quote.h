// Quoting texts for messages: "a\"b", with control characters and bytes that
// are not UTF-8 written as escapes and printable characters as they are.
#ifndef VALMOND_PKG_TEXT_QUOTE_H_
#define VALMOND_PKG_TEXT_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace valmond::text {

// `text` in double quotes.
std::string Quote(std::string_view text);

// The first character of `text` (which must not be empty) in single quotes,
// and how many bytes it takes.
std::string QuoteFirstChar(std::string_view text, size_t* size = nullptr);

}  // namespace valmond::text

#endif  // VALMOND_PKG_TEXT_QUOTE_H_
