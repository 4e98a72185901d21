/*
 * Recognises a leading timeout option in its three spellings, cuts it off the argument list and
 * parses its value; a list that starts with anything else is left alone and gets the default.
 */
#include "cmd/check_valmond/plugin_args.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::plugin {
namespace {

constexpr uint64_t kMaxTimeout = 2147483647;

std::expected<unsigned, std::string> Seconds(std::string_view text) {
  uint64_t seconds = 0;
  bool digits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    // Stops growing at 2147483648, one past the maximum, so that no run of digits wraps round: the
    // next step gives at most 21474836489, far within 64 bits.
    if (digits) seconds = std::min<uint64_t>(seconds * 10 + uint64_t(c - '0'), kMaxTimeout + 1);
  }
  if (!digits || seconds < 1 || seconds > kMaxTimeout) {
    return std::unexpected("-t needs a whole number of seconds from 1 to 2147483647, not \"" +
                           std::string(text) + "\"");
  }
  return unsigned(seconds);
}

}  // namespace

std::expected<unsigned, std::string> TakeTimeout(std::vector<std::string_view>* args) {
  if (args->empty()) return kDefaultTimeout;
  std::string_view first = args->front();
  std::string_view value;
  size_t taken = 1;
  if (first == "-t") {
    value = args->size() > 1 ? (*args)[1] : "";
    taken = args->size() > 1 ? 2 : 1;
  } else if (first.starts_with("--timeout=")) {
    value = first.substr(10);
  } else if (first.starts_with("-t")) {
    value = first.substr(2);
  } else {
    return kDefaultTimeout;
  }
  // Removed before the value is parsed, so a rejected option is gone from the list too.
  args->erase(args->begin(), args->begin() + long(taken));
  return Seconds(value);
}

}  // namespace valmond::plugin
