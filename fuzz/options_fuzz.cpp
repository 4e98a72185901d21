// The argument reader on arbitrary argument vectors (NUL-separated), and
// each value parser on the whole input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/valmond/options.h"
#include "cmd/valmond/value_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace valmond;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  ParseResult result = ParseOptions(args);
  if (const auto* rejection = std::get_if<Rejection>(&result)) {
    if (rejection->message.empty()) __builtin_trap();
  }
  (void)ParseUnitList(input);
  if (auto d = ParseDuration(input)) {
    // What FormatDuration writes reads back as the same duration.
    auto again = ParseDuration(FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  if (auto n = ParseUint64(input)) {
    auto again = ParseUint64(std::to_string(*n));
    if (!again || *again != *n) __builtin_trap();
  }
  return 0;
}
