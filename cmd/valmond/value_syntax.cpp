/*
 * Turns option text into unit lists, unsigned integers and durations, and writes durations back in
 * short form. The unit list parser takes lines from a LineReader, asking for another only to skip
 * blank ones or to finish a quoted field. The number parsers gather digits in a uint64_t and
 * compare with the limit before each digit is added. A duration is built as an unsigned magnitude
 * and gets its sign last, so that even the lowest int64_t can be read and written.
 */
#include "cmd/valmond/value_syntax.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/text/quote.h"

namespace valmond {
namespace {

// --- Unit list ----------------------------------------------------------

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuoteError = "extraneous or missing \" in quoted-field";

// The value's lines, each ending with its '\n' (the last may lack one), with
// "\r\n" read as "\n" and a '\r' at the very end dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // False at the end of the value.
  bool Next(std::string* line) {
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    end = end == std::string_view::npos ? rest_.size() : end + 1;
    line->assign(rest_.substr(0, end));
    rest_.remove_prefix(end);
    number_++;
    if (line->ends_with("\r\n")) {
      // Drops the '\r' and keeps the '\n', so "a\r\n" becomes "a\n" and later code has one kind of
      // line break to handle.
      line->erase(line->size() - 2, 1);
    } else if (rest_.empty() && line->ends_with('\r')) {
      line->pop_back();
    }
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

size_t LineBreakLength(std::string_view s) { return s.ends_with('\n') ? 1 : 0; }

// Names the record's first line too when the error lies on a later one, which happens only after a
// quoted field has run over a line break.
std::string ParseError(int record_line, int line, size_t column, std::string_view reason) {
  std::string text;
  if (record_line != line) text = "record on line " + std::to_string(record_line) + "; ";
  text += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
          ": " + std::string(reason);
  return text;
}

// --- Numbers ------------------------------------------------------------

std::string NumberError(std::string_view value, std::string_view reason) {
  return "parsing " + text::Quote(value) + ": " + std::string(reason);
}

// Letters go up to 35 and other characters give 99, so the caller's test against the base refuses
// them: 'g' is 16, too big even for hexadecimal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores must stand between digits, or right after a base prefix.
bool UnderscoresOk(std::string_view s, bool prefixed) {
  // Starting from '0' after a prefix lets "0x_1f" pass, while '^' makes "_1" fail at once. Letters
  // count as digits, since the caller has already checked them.
  char last = prefixed ? '0' : '^';  // '0' digit or prefix, '_' underscore, '^' start
  for (size_t i = prefixed ? 2 : 0; i < s.size(); i++) {
    if (s[i] == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      last = '0';
    }
  }
  return last != '_';
}

// --- Durations ----------------------------------------------------------

struct DurationUnit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr std::array<DurationUnit, 8> kDurationUnits{{{"ns", 1},
                                                      {"us", 1'000},
                                                      {"\xc2\xb5s", 1'000},  // U+00B5
                                                      {"\xce\xbcs", 1'000},  // U+03BC
                                                      {"ms", 1'000'000},
                                                      {"s", 1'000'000'000},
                                                      {"m", 60'000'000'000},
                                                      {"h", 3'600'000'000'000}}};

// The magnitude of INT64_MIN, one more than INT64_MAX; ParseDuration refuses it for positive
// values once the sum is complete.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

std::optional<uint64_t> UnitNanoseconds(std::string_view name) {
  for (const DurationUnit& unit : kDurationUnits) {
    if (unit.name == name) return unit.nanoseconds;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::vector<std::string>, std::string> ParseUnitList(std::string_view value) {
  if (value.empty()) return std::vector<std::string>{};
  LineReader reader(value);
  std::string line;
  // Empty lines before the record are skipped.
  do {
    if (!reader.Next(&line)) return std::unexpected("EOF");
  } while (line.size() == LineBreakLength(line));

  const int record_line = reader.number();
  std::vector<std::string> fields;
  std::string_view rest = line;
  size_t column = 1;
  for (;;) {
    // An empty rest means the value ended in a comma, so one more empty field is due: "a," gives
    // {"a", ""}.
    if (rest.empty() || rest.front() != '"') {
      size_t comma = rest.find(',');
      std::string_view field = comma == std::string_view::npos
                                   ? rest.substr(0, rest.size() - LineBreakLength(rest))
                                   : rest.substr(0, comma);
      if (size_t quote = field.find('"'); quote != std::string_view::npos) {
        return std::unexpected(
            ParseError(record_line, reader.number(), column + quote, kBareQuote));
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) return fields;
      rest.remove_prefix(comma + 1);
      column += comma + 1;
      continue;
    }
    // A quoted field, possibly running over several lines.
    std::string field;
    rest.remove_prefix(1);
    column++;
    for (;;) {
      size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        field.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        column += quote + 1;
        if (rest.starts_with('"')) {  // a doubled quote
          field.push_back('"');
          rest.remove_prefix(1);
          column++;
        } else if (rest.starts_with(',')) {
          rest.remove_prefix(1);
          column++;
          break;
        } else if (rest.size() == LineBreakLength(rest)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          // column is already past the quote, so one is taken off: for "a"b it stands at 4 and the
          // error names 3.
          return std::unexpected(ParseError(record_line, reader.number(), column - 1, kQuoteError));
        }
      } else if (!rest.empty()) {
        // No quote is left on this line, so all of it, line break included, belongs to the field.
        // The append must come before Next, which overwrites the line that rest views.
        field.append(rest);
        column += rest.size();
        if (reader.Next(&line)) {
          rest = line;
          column = 1;
        } else {
          // An empty rest makes the next pass report the missing quote just past the last byte, at
          // column 5 for "abc without its end.
          rest = {};
        }
      } else {
        return std::unexpected(ParseError(record_line, reader.number(), column, kQuoteError));
      }
    }
    fields.push_back(std::move(field));
  }
}

std::expected<uint64_t, std::string> ParseUint64(std::string_view value) {
  std::string_view s = value;
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    base = 16;
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'o') {
    base = 8;
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'b') {
    base = 2;
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;  // a leading zero: octal, the zero included as a digit
  }
  if (base != 10 && s.size() >= 3 && !IsDigit(s[1]) && s[1] != '_') {
    prefixed = true;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::unexpected(NumberError(value, "invalid syntax"));

  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit = unsigned(DigitValue(c));
    if (digit >= base) return std::unexpected(NumberError(value, "invalid syntax"));
    // Tests before multiplying, as the product could wrap. With n at 1844674407370955161, a final
    // 5 gives exactly UINT64_MAX and passes; a final 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (n > (UINT64_MAX - digit) / base) {
      return std::unexpected(NumberError(value, "value out of range"));
    }
    n = n * base + digit;
  }
  // The loop skipped underscores wherever they stood, so their places are checked here on the
  // whole value, prefix included.
  if (underscores && !UnderscoresOk(value, prefixed)) {
    return std::unexpected(NumberError(value, "invalid syntax"));
  }
  return n;
}

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view value) {
  auto invalid = [&] { return std::unexpected("invalid duration " + text::Quote(value)); };
  std::string_view s = value;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero may go without a unit; the sign is already off, so "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (whole > (kMaxMagnitude - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
    }
    bool has_whole = i > 0;
    // The fraction, as digits over a power of ten; digits past what fits
    // are too small to matter and are dropped.
    uint64_t fraction = 0;
    // Counts up with the digits kept: ".25" ends with fraction 25 and scale 100.
    double scale = 1;
    bool has_fraction = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      bool overflow = false;
      for (; i < s.size() && IsDigit(s[i]); i++) {
        has_fraction = true;
        // Further digits are still stepped over, so that the unit is found after them.
        if (overflow) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + uint64_t(s[i] - '0');
        scale *= 10;
      }
    }
    if (!has_whole && !has_fraction) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next number.
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) unit_end++;
    if (unit_end == 0) {
      return std::unexpected("missing unit in duration " + text::Quote(value));
    }
    std::string_view unit_name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    std::optional<uint64_t> unit = UnitNanoseconds(unit_name);
    if (!unit) {
      return std::unexpected("unknown unit " + text::Quote(unit_name) + " in duration " +
                             text::Quote(value));
    }
    // Dividing the limit avoids a product that wraps: for hours it is 2562047, so "2562048h" is
    // refused.
    if (whole > kMaxMagnitude / *unit) return invalid();
    uint64_t part = whole * *unit;
    if (fraction > 0) {
      // The cast cuts off what is below a nanosecond. For "1.5s" this adds 5 * (1e9 / 10), or
      // 500000000.
      part += uint64_t(double(fraction) * (double(*unit) / scale));
      if (part > kMaxMagnitude) return invalid();
    }
    total += part;
    if (total > kMaxMagnitude) return invalid();
  }
  // Negated while unsigned, because 2^63 has no positive int64_t; it comes out as INT64_MIN.
  if (negative) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(int64_t(total));
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Unsigned again, so that INT64_MIN has a magnitude.
  uint64_t u = ns < 0 ? 0 - uint64_t(ns) : uint64_t(ns);
  // Below one second: a single unit with a fraction.
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits) {
    std::string text = std::to_string(whole);
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string loses: 1.005s has frac 5000000, padded to
    // 005000000 and then trimmed to 005.
    f.insert(0, size_t(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) text += "." + f;
    return text;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + with_fraction(u / 1'000, u % 1'000, 3) + "\xc2\xb5s";
  if (u < 1'000'000'000) return sign + with_fraction(u / 1'000'000, u % 1'000'000, 6) + "ms";
  uint64_t seconds = u / 1'000'000'000;
  std::string text = with_fraction(seconds % 60, u % 1'000'000'000, 9) + "s";
  uint64_t minutes = seconds / 60;
  // Once a larger unit is written the smaller ones stay, even at zero: 3600 seconds give "1h0m0s".
  // Hours are the largest unit and may pass 24.
  if (minutes > 0) {
    text = std::to_string(minutes % 60) + "m" + text;
    if (minutes >= 60) text = std::to_string(minutes / 60) + "h" + text;
  }
  return sign + text;
}

}  // namespace valmond
