/*
 * Splits a nanosecond count into whole seconds and milliseconds, lets localtime_r apply the time
 * zone, and appends the parts with fixed widths.
 */
#include "pkg/logging/encoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace valmond::logging {
namespace {

void AppendDigits(long value, int width, std::string* out) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out->append(buf, size_t(n));
}

// Rounds down where plain division rounds towards zero: -1.5 s becomes second -2 plus 500 ms, so
// the milliseconds are never negative.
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
  // The sign is already written. Dividing -210 as it stands would repeat it in both parts; 210
  // gives "03" and "30".
  offset_min = std::labs(offset_min);
  AppendDigits(offset_min / 60, 2, out);
  AppendDigits(offset_min % 60, 2, out);
}

}  // namespace valmond::logging
