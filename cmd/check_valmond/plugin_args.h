// check_valmond's own option: -t SECONDS, first, before valmond's options.
#ifndef VALMOND_CMD_CHECK_VALMOND_PLUGIN_ARGS_H_
#define VALMOND_CMD_CHECK_VALMOND_PLUGIN_ARGS_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::plugin {

// Under the 60 s a Nagios check may take.
inline constexpr unsigned kDefaultTimeout = 50;

// Takes "-t N", "-tN" or "--timeout=N" from the front of `args` where it
// stands there: the whole run's bound in seconds, a whole number from 1 to
// 2^31 - 1 (leading zeros allowed); kDefaultTimeout without one. Otherwise
// the text of an UNKNOWN line saying what is wrong.
std::expected<unsigned, std::string> TakeTimeout(std::vector<std::string_view>* args);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_PLUGIN_ARGS_H_
