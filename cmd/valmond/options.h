// The command line: four long options, read left to right.
#ifndef VALMOND_CMD_VALMOND_OPTIONS_H_
#define VALMOND_CMD_VALMOND_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace valmond {

struct Options {
  std::vector<std::string> units;
  std::string state_file = "/run/tarnwell/valmond-state.json";
  std::chrono::nanoseconds dbus_call_timeout = std::chrono::seconds(60);
  uint64_t failure_threshold = 3;
};

// An option that was rejected, with the message that says why.
struct Rejection {
  std::string message;
};

// "-h", "--help" and the like.
struct HelpRequest {};

using ParseResult = std::variant<Options, Rejection, HelpRequest>;

// Reads the arguments that follow the program's name. Reading stops at the
// first rejection or request for help.
ParseResult ParseOptions(const std::vector<std::string_view>& args);

// "Usage of <program>:" and one line per option.
std::string UsageText(std::string_view program);

// The line written to standard output on a request for help.
inline constexpr std::string_view kHelpLine = "help requested";

}  // namespace valmond

#endif  // VALMOND_CMD_VALMOND_OPTIONS_H_
