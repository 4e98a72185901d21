// check_valmond's own options, taken from anywhere on its command line; the
// rest are valmond's. valmond's options are long ones, each with a value
// ("--units=a" or "--units a"), so a value is never taken for ours.
//
//   -t SECONDS, -tSECONDS, --timeout=SECONDS, --timeout SECONDS
//       the whole check's bound, 1 to 2^31 - 1 (default kDefaultTimeout)
//   --units-file=FILE, --units-file FILE
//       the units to check, one per line (units_file.h), besides --units
//   -V, --version    print the version, probe nothing
//   -h, --help       print the help, probe nothing
// Either of the last two ends the plugin with UNKNOWN, as monitoring plugins
// do. A bare word (a unit named without --units=) is refused: valmond's
// parser would stop there and leave the rest unread.
#ifndef VALMOND_CMD_CHECK_VALMOND_PLUGIN_ARGS_H_
#define VALMOND_CMD_CHECK_VALMOND_PLUGIN_ARGS_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::plugin {

// Under the 60 s a Nagios check may take.
inline constexpr unsigned kDefaultTimeout = 50;

struct PluginArgs {
  unsigned timeout = kDefaultTimeout;
  bool version = false;
  bool help = false;
  std::vector<std::string_view> units_files;
  std::vector<std::string_view> valmond;  // the rest, in their order
};

// Takes the plugin's options out of `args`; or the text of an UNKNOWN line
// saying what is wrong with one.
std::expected<PluginArgs, std::string> TakePluginArgs(const std::vector<std::string_view>& args);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_PLUGIN_ARGS_H_
