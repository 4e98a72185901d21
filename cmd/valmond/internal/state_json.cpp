/*
 * Turns the counter map into one line of JSON and reads it back. Reading goes through a pull
 * parser that takes its input chunk by chunk: Run looks at the first byte, ParseTopObject picks
 * out the "units" member, ParseUnits and ParseCounter fill the map, and SkipValue checks and drops
 * everything else. The parsing methods return false once a syntax or input error is recorded in
 * error_, and their callers pass that up at once. A value of the wrong kind is noted in
 * type_error_ instead and parsing goes on, so Run can decide at the end which of the two to
 * report.
 */
#include "cmd/valmond/internal/state_json.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/text/json_string.h"
#include "pkg/text/quote.h"
#include "pkg/text/utf8.h"

namespace valmond::internal {
namespace {

// Counts every open bracket, including those of the top object and the units map, which SkipValue
// is told of through its `depth`.
constexpr int kMaxDepth = 10000;

// How a byte is shown in a syntax error: 'x', '\n', '\x01', '\''. A byte
// of 0x80 or above is read as the Latin-1 character of that value.
std::string QuoteChar(unsigned char c) {
  std::string character;
  text::AppendRune(c, &character);
  return text::QuoteFirstChar(character);
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
int HexValue(int c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `key` equals "units" under simple case folding.
bool MatchesUnits(std::string_view key) {
  // Only the key is folded, so this must stay in lower case. "UNITS" matches; "unit" runs out
  // early, and "unitss" fails the length check at the end.
  static constexpr std::string_view kName = "units";
  size_t k = 0;
  for (char expected : kName) {
    if (k >= key.size()) return false;
    text::Rune r = text::DecodeRune(key.substr(k));
    k += r.size;
    char32_t lower = (r.value >= 'A' && r.value <= 'Z') ? r.value + 32 : r.value;
    if (lower == char32_t(expected)) continue;
    if (expected == 's' && r.value == 0x17F) continue;  // long s folds to s
    return false;
  }
  return k == key.size();
}

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

// How a value found where another kind was expected is named: "array",
// "number 1.5".
std::string KindText(Kind kind, const std::string& number) {
  // Indexed by Kind, so the order here must be that of the enum.
  static constexpr std::string_view kNames[] = {"object", "array", "string",
                                                "number", "bool",  "null"};
  std::string text(kNames[int(kind)]);
  if (kind == Kind::kNumber) text += " " + number;
  return text;
}

// A pull parser over chunks. The first fault wins: a syntax or input error
// ends parsing at once; a type mismatch is remembered while parsing goes on,
// since a later syntax error takes precedence over it.
class Parser {
 public:
  explicit Parser(const ChunkSource& source) : source_(source) {}

  std::expected<std::optional<Counters>, std::string> Run();

 private:
  // -1 at the end of input (or after an error).
  int Peek() {
    if (pos_ == chunk_.size() && !Refill()) return -1;
    // The cast keeps a byte such as 0xFF at 255; as a signed char it would be -1 and pass for the
    // end of input.
    return static_cast<unsigned char>(chunk_[pos_]);
  }
  // Valid only after Peek has returned a byte, since it does not check for the end of the chunk.
  void Advance() { pos_++; }
  bool Refill();
  bool Failed() const { return error_.has_value(); }

  bool Fail(std::string text) {
    // Keeps the first error. When a read fails, Peek returns -1 and the caller goes on to report
    // "unexpected EOF", which must not replace the real cause.
    if (!error_) error_ = std::move(text);
    return false;
  }
  bool SyntaxError(int c, std::string_view context) {
    if (c < 0) return Fail("unexpected EOF");
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " +
                std::string(context));
  }
  void TypeMismatch(const std::string& found, std::string_view where, std::string_view type) {
    if (!type_error_) {
      type_error_ = "json: cannot unmarshal " + found + " into " + std::string(where) +
                    " of type " + std::string(type);
    }
  }

  int SkipSpace() {
    int c = Peek();
    while (IsSpace(c)) {
      Advance();
      c = Peek();
    }
    return c;
  }

  bool Expect(char want, std::string_view context) {
    int c = SkipSpace();
    if (c != want) return SyntaxError(c, context);
    Advance();
    return true;
  }

  bool ParseTopObject();
  bool ParseUnits();
  bool ParseCounter(const std::string& name, int64_t* counter);

  // Members of an object whose '{' was consumed; calls `member` with each
  // key, positioned at the start of its value.
  template <typename Member>
  bool ParseMembers(Member member);

  bool ParseString(std::string* out);
  bool ParseEscape(std::string* out);         // after the backslash
  bool ParseUnicodeEscape(std::string* out);  // after "\\u"
  bool ParseHex4(int* value);
  bool ParseNumber(std::string* literal);
  bool ParseLiteral(std::string_view word);
  // Consumes any value, checking its syntax; `depth` is the nesting so far.
  bool SkipValue(int depth, Kind* kind, std::string* number);

  // Held by reference, so the source must outlive the parser.
  const ChunkSource& source_;
  // A view into memory the source owns and may overwrite at the next call, so whatever is needed
  // later has to be copied out before Refill.
  std::string_view chunk_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> type_error_;
  // Stays unset when the input names no map, which is different from an empty map.
  std::optional<Counters> units_;
};

bool Parser::Refill() {
  // After the end or an error the source is not called again, however often Peek asks.
  if (eof_ || error_) return false;
  auto next = source_();
  if (!next) return Fail(std::move(next.error()));
  chunk_ = *next;
  pos_ = 0;
  if (chunk_.empty()) eof_ = true;
  return !eof_;
}

std::expected<std::optional<Counters>, std::string> Parser::Run() {
  int c = SkipSpace();
  if (error_) return std::unexpected(*error_);
  // Input that is empty or only white space gives "EOF"; input that stops inside a value gives
  // "unexpected EOF".
  if (c < 0) return std::unexpected("EOF");
  if (c == '{') {
    ParseTopObject();
  } else if (c == 'n') {
    // A top-level null is no mismatch: it leaves units_ unset, as an object without the member
    // does. A misspelt one is caught through error_ below.
    ParseLiteral("null");
  } else {
    Kind kind;
    std::string number;
    if (SkipValue(0, &kind, &number)) TypeMismatch(KindText(kind, number), "value", "State");
  }
  if (error_) return std::unexpected(*error_);
  if (type_error_) return std::unexpected(*type_error_);
  // Reached as soon as the first value ends; what follows it is not examined.
  return std::move(units_);
}

template <typename Member>
bool Parser::ParseMembers(Member member) {
  int c = SkipSpace();
  if (c == '}') {
    Advance();
    return true;
  }
  std::string key;
  for (;;) {
    if (c != '"') return SyntaxError(c, "looking for beginning of object key string");
    key.clear();
    if (!ParseString(&key) || !Expect(':', "after object key")) return false;
    // Moves to the first byte of the value, since `member` looks at it with Peek and skips no
    // space itself. It must in turn consume the whole value.
    SkipSpace();
    if (!member(key)) return false;
    c = SkipSpace();
    if (c == '}') {
      Advance();
      return true;
    }
    if (c != ',') return SyntaxError(c, "after object key:value pair");
    Advance();
    // After a comma another key is required, so {"a":1,} fails at the top of the loop on the '}'.
    c = SkipSpace();
  }
}

bool Parser::ParseTopObject() {
  Advance();  // '{'
  return ParseMembers([this](const std::string& key) {
    if (MatchesUnits(key)) return ParseUnits();
    Kind kind;
    std::string number;
    return SkipValue(1, &kind, &number);
  });
}

bool Parser::ParseUnits() {
  int c = Peek();
  if (c == 'n') {
    if (!ParseLiteral("null")) return false;
    // Drops what an earlier "units" member in the same object gave.
    units_.reset();
    return true;
  }
  if (c != '{') {
    Kind kind;
    std::string number;
    if (!SkipValue(1, &kind, &number)) return false;
    TypeMismatch(KindText(kind, number), "field units", "map[string]int64");
    return true;
  }
  Advance();
  // Made only if absent, so a repeated member adds to the map: {"units":{"a":1},"units":{"b":2}}
  // gives both a and b.
  if (!units_) units_.emplace();
  return ParseMembers([this](const std::string& name) {
    int64_t counter = 0;
    if (!ParseCounter(name, &counter)) return false;
    (*units_)[name] = counter;
    return true;
  });
}

bool Parser::ParseCounter(const std::string& name, int64_t* counter) {
  int c = Peek();
  // Relies on the caller having set *counter to 0, since nothing is written here.
  if (c == 'n') return ParseLiteral("null");  // null reads as 0
  Kind kind;
  std::string number;
  if (!SkipValue(2, &kind, &number)) return false;
  if (kind == Kind::kNumber) {
    const char* end = number.data() + number.size();
    // The whole literal has to be an integer in range. For "1.5" the conversion stops at the
    // point, short of `end`; 9223372036854775808 is one too large and sets ec. Both are
    // mismatches.
    auto [ptr, ec] = std::from_chars(number.data(), end, *counter);
    if (ec == std::errc() && ptr == end) return true;
  }
  TypeMismatch(KindText(kind, number), "field units." + name, "int64");
  // True although the value did not fit, so that parsing goes on to find any syntax error.
  // Whatever was stored is dropped, as Run then returns the error.
  return true;
}

// Works in a loop with its own stack of brackets instead of recursing, so deep nesting uses heap
// and not call stack. For {"a":[1]} it pushes '{', reads the key, pushes '[', reads 1, then pops
// both in the inner loop and returns with `open` empty. `kind` and `number` describe the outermost
// value only, and `number` is set only if that is a number.
bool Parser::SkipValue(int depth, Kind* kind, std::string* number) {
  // Brackets still open inside this value, innermost last.
  std::vector<char> open;
  bool first = true;
  for (;;) {
    int c = SkipSpace();
    // At the start of a value.
    if (c == '{' || c == '[') {
      if (first) *kind = c == '{' ? Kind::kObject : Kind::kArray;
      // With a `depth` of 1, 9999 nested brackets pass and the next one fails.
      if (depth + int(open.size()) + 1 > kMaxDepth) return SyntaxError(c, "exceeded max depth");
      Advance();
      open.push_back(char(c));
      c = SkipSpace();
      // An empty container is closed here, because the code below would demand a key or a value.
      // It then counts as a finished value like any other.
      if (c == (open.back() == '{' ? '}' : ']')) {
        Advance();
        open.pop_back();
      } else if (open.back() == '{') {
        std::string key;
        if (c != '"') return SyntaxError(c, "looking for beginning of object key string");
        if (!ParseString(&key) || !Expect(':', "after object key")) return false;
        first = false;
        continue;
      } else {
        first = false;
        continue;
      }
    } else if (c == '"') {
      if (first) *kind = Kind::kString;
      std::string ignored;
      if (!ParseString(&ignored)) return false;
    } else if (c == '-' || IsDigit(c)) {
      if (first) *kind = Kind::kNumber;
      std::string literal;
      if (!ParseNumber(&literal)) return false;
      if (first) *number = std::move(literal);
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (first) *kind = c == 'n' ? Kind::kNull : Kind::kBool;
      if (!ParseLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else {
      return SyntaxError(c, "looking for beginning of value");
    }
    first = false;
    // After a value: close brackets or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      c = SkipSpace();
      char closer = open.back() == '{' ? '}' : ']';
      if (c == closer) {
        Advance();
        open.pop_back();
        continue;
      }
      if (c != ',') {
        return SyntaxError(
            c, open.back() == '{' ? "after object key:value pair" : "after array element");
      }
      Advance();
      if (open.back() == '{') {
        c = SkipSpace();
        std::string key;
        if (c != '"') return SyntaxError(c, "looking for beginning of object key string");
        if (!ParseString(&key) || !Expect(':', "after object key")) return false;
      }
      // Back to the outer loop for the next value. A ']' right after a comma is refused there, as
      // it starts no value.
      break;
    }
  }
}

bool Parser::ParseString(std::string* out) {
  Advance();  // opening quote
  for (;;) {
    if (pos_ == chunk_.size() && !Refill()) return SyntaxError(-1, "");
    // Copy the plain run up to a quote, backslash or control byte.
    size_t start = pos_;
    while (pos_ < chunk_.size()) {
      unsigned char c = static_cast<unsigned char>(chunk_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      pos_++;
    }
    out->append(chunk_.substr(start, pos_ - start));
    // The run reached the end of the chunk, not of the string; the top of the loop fetches more.
    if (pos_ == chunk_.size()) continue;
    unsigned char c = static_cast<unsigned char>(chunk_[pos_]);
    if (c < 0x20) return SyntaxError(c, "in string literal");
    pos_++;
    if (c == '"') break;
    if (!ParseEscape(out)) return false;
  }
  // Raw bytes that are not valid UTF-8 read as U+FFFD, one per byte.
  for (unsigned char c : *out) {
    // Done once the string is complete, since a character's bytes may be split between two chunks.
    // Pure ASCII strings skip the copy.
    if (c >= 0x80) {
      std::string fixed;
      for (size_t i = 0; i < out->size();) {
        text::Rune r = text::DecodeRune(std::string_view(*out).substr(i));
        text::AppendRune(r.value, &fixed);
        i += r.size;
      }
      *out = std::move(fixed);
      break;
    }
  }
  return true;
}

bool Parser::ParseEscape(std::string* out) {
  int c = Peek();
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out->push_back(char(c));
      break;
    case 'b':
      out->push_back('\b');
      break;
    case 'f':
      out->push_back('\f');
      break;
    case 'n':
      out->push_back('\n');
      break;
    case 'r':
      out->push_back('\r');
      break;
    case 't':
      out->push_back('\t');
      break;
    case 'u':
      Advance();
      // Returns directly, because the four digits are consumed there and the Advance below would
      // eat one byte too many.
      return ParseUnicodeEscape(out);
    default:
      return SyntaxError(c, "in string escape code");
  }
  Advance();
  return true;
}

bool Parser::ParseUnicodeEscape(std::string* out) {
  auto is_high = [](int u) { return u >= 0xD800 && u < 0xDC00; };
  auto is_low = [](int u) { return u >= 0xDC00 && u < 0xE000; };
  int unit;
  if (!ParseHex4(&unit)) return false;
  // A high surrogate pairs only with a low one in the escape right after it;
  // anything else makes it U+FFFD and is read on its own.
  while (is_high(unit)) {
    if (Peek() != '\\') break;
    Advance();
    if (Peek() != 'u') {
      text::AppendRune(0xFFFD, out);
      return ParseEscape(out);
    }
    Advance();
    int next;
    if (!ParseHex4(&next)) return false;
    if (is_low(next)) {
      text::AppendRune(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(next) - 0xDC00),
                       out);
      return true;
    }
    text::AppendRune(0xFFFD, out);
    unit = next;
  }
  text::AppendRune(is_high(unit) || is_low(unit) ? 0xFFFD : char32_t(unit), out);
  return true;
}

bool Parser::ParseHex4(int* value) {
  *value = 0;
  for (int i = 0; i < 4; i++) {
    int c = Peek();
    int digit = c < 0 ? -1 : HexValue(c);
    if (digit < 0) return SyntaxError(c, "in \\u hexadecimal character escape");
    *value = *value * 16 + digit;
    Advance();
  }
  return true;
}

bool Parser::ParseNumber(std::string* literal) {
  // Copies each byte out as it goes, since a number may run over the end of a chunk.
  auto take = [&] {
    literal->push_back(char(Peek()));
    Advance();
  };
  auto digits = [&] {
    while (IsDigit(Peek())) take();
  };
  if (Peek() == '-') {
    take();
    if (!IsDigit(Peek())) return SyntaxError(Peek(), "in numeric literal");
  }
  if (Peek() == '0') {
    // Nothing may follow a leading zero but a point or an exponent. In [01] the number ends after
    // the 0, and SkipValue then refuses the 1.
    take();
  } else {
    digits();
  }
  if (Peek() == '.') {
    take();
    if (!IsDigit(Peek())) return SyntaxError(Peek(), "after decimal point in numeric literal");
    digits();
  }
  if (Peek() == 'e' || Peek() == 'E') {
    take();
    if (Peek() == '+' || Peek() == '-') take();
    if (!IsDigit(Peek())) return SyntaxError(Peek(), "in exponent of numeric literal");
    digits();
  }
  // The end of input properly ends a number, but a failed read looks the same to Peek; only error_
  // tells them apart.
  return !Failed();
}

bool Parser::ParseLiteral(std::string_view word) {
  Advance();  // first letter, already checked
  for (size_t i = 1; i < word.size(); i++) {
    int c = Peek();
    // The end of input is -1 and matches no letter, so a cut-off word fails here too.
    if (c != word[i]) {
      std::string context = "in literal " + std::string(word) + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(word[i])) + ")";
      return SyntaxError(c, context);
    }
    Advance();
  }
  return true;
}

}  // namespace

std::string MarshalState(const Counters& units) {
  size_t estimate = 16;
  // Eight bytes cover the quotes, colon, comma and a counter of up to four digits. It is only a
  // guess to save reallocations; longer counters or escaped names make the string grow.
  for (const auto& entry : units) estimate += entry.first.size() + 8;
  std::string out;
  out.reserve(estimate);
  out = "{\"units\":{";
  bool first = true;
  for (const auto& [name, counter] : units) {
    if (!first) out.push_back(',');
    first = false;
    text::AppendJsonString(name, text::JsonEscaping::kHtmlSafe, &out);
    out.push_back(':');
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and ec needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, counter);
    out.append(digits, end);
  }
  out.append("}}\n");
  return out;
}

std::expected<std::optional<Counters>, std::string> UnmarshalState(const ChunkSource& source) {
  return Parser(source).Run();
}

std::expected<std::optional<Counters>, std::string> UnmarshalState(std::string_view text) {
  bool given = false;
  ChunkSource once = [&]() -> std::expected<std::string_view, std::string> {
    // The empty view marks the end of input. Without the flag the parser would be handed the same
    // text again each time it asked for more.
    if (given) return std::string_view();
    given = true;
    return text;
  };
  return UnmarshalState(once);
}

}  // namespace valmond::internal
