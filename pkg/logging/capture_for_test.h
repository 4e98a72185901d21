// For tests: a root logger whose records are collected instead of written,
// with the time stamp cut off so lines can be compared whole.
#ifndef VALMOND_PKG_LOGGING_CAPTURE_FOR_TEST_H_
#define VALMOND_PKG_LOGGING_CAPTURE_FOR_TEST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"

namespace valmond::logging {

struct CapturedLines {
  std::vector<std::string> lines;  // "INFO qel.valmond message {...}" without "\n"

  Logger Root() {
    return NewWith([] { return int64_t{0}; },
                   [this](std::string_view record) {
                     std::string_view rest = record.substr(record.find(' ') + 1);
                     if (rest.ends_with('\n')) rest.remove_suffix(1);
                     lines.emplace_back(rest);
                     return 0;
                   });
  }
};

}  // namespace valmond::logging

#endif  // VALMOND_PKG_LOGGING_CAPTURE_FOR_TEST_H_
