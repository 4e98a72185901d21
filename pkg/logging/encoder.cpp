#include "pkg/logging/encoder.h"

#include "pkg/text/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace valmond::logging {
namespace {

void AppendDigits(long value, int width, std::string* out) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out->append(buf, size_t(n));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void AppendTime(int64_t unix_ns, std::string* out) {
  time_t seconds = time_t(FloorDiv(unix_ns, 1'000'000'000));
  long millis = long((unix_ns - int64_t(seconds) * 1'000'000'000) / 1'000'000);
  struct tm tm {};
  localtime_r(&seconds, &tm);
  AppendDigits(tm.tm_year + 1900L, 4, out);
  out->push_back('-');
  AppendDigits(tm.tm_mon + 1, 2, out);
  out->push_back('-');
  AppendDigits(tm.tm_mday, 2, out);
  out->push_back('T');
  AppendDigits(tm.tm_hour, 2, out);
  out->push_back(':');
  AppendDigits(tm.tm_min, 2, out);
  out->push_back(':');
  AppendDigits(tm.tm_sec, 2, out);
  out->push_back('.');
  AppendDigits(millis, 3, out);
  long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out->push_back('Z');
    return;
  }
  out->push_back(offset_min < 0 ? '-' : '+');
  offset_min = std::labs(offset_min);
  AppendDigits(offset_min / 60, 2, out);
  AppendDigits(offset_min % 60, 2, out);
}

void AppendJsonString(std::string_view value, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      text::Rune r = text::DecodeRune(value.substr(i));
      if (r.valid) {
        out->append(value.substr(i, r.size));
      } else {
        out->append("\\ufffd");
      }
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
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(char(c));
        }
    }
    i++;
  }
  out->push_back('"');
}

}  // namespace valmond::logging
