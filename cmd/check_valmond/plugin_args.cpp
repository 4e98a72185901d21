/*
 * Splits a command line in one left-to-right pass into the plugin's own settings and the arguments
 * left for valmond, whose order is kept. The first bad argument ends the pass with an error text
 * in place of a result. The views in the result point into the caller's strings, which must
 * outlive it.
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
    // Capping at one past the limit keeps a long run of digits from wrapping round to a valid
    // number: 99999999999999999999999 reaches 2147483648 at its tenth digit, stays there, and is
    // refused below.
    if (digits) seconds = std::min<uint64_t>(seconds * 10 + uint64_t(c - '0'), kMaxTimeout + 1);
  }
  if (!digits || seconds < 1 || seconds > kMaxTimeout) {
    return std::unexpected("-t needs a whole number of seconds from 1 to 2147483647, not \"" +
                           std::string(text) + "\"");
  }
  return unsigned(seconds);
}

// Whether `arg` is one of valmond's options whose value is the next
// argument: any option but help that has no "=" of its own.
bool TakesNextAsValue(std::string_view arg) {
  if (!arg.starts_with("-") || arg == "-" || arg == "--") return false;
  std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
  return name.find('=') == std::string_view::npos && name != "h" && name != "help";
}

}  // namespace

std::expected<PluginArgs, std::string> TakePluginArgs(const std::vector<std::string_view>& args) {
  PluginArgs taken;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    std::string_view next = i + 1 < args.size() ? args[i + 1] : "";
    // Only the three timeout branches reach the check after the chain, and each assigns this
    // first; the others continue or return.
    std::expected<unsigned, std::string> timeout;
    if (arg == "-t" || arg == "--timeout") {
      // With -t last, next is empty, which Seconds refuses.
      timeout = Seconds(next);
      i++;
    } else if (arg.starts_with("--timeout=")) {
      timeout = Seconds(arg.substr(10));
    } else if (arg.starts_with("-t")) {
      timeout = Seconds(arg.substr(2));
    } else if (arg == "--units-file" || arg.starts_with("--units-file=")) {
      std::string_view file = arg == "--units-file" ? next : arg.substr(13);
      if (arg == "--units-file") i++;
      if (file.empty()) return std::unexpected(std::string("--units-file needs a file"));
      taken.units_files.push_back(file);
      continue;
    } else if (arg == "-V" || arg == "--version") {
      taken.version = true;
      continue;
    } else if (arg == "-h" || arg == "--help") {
      taken.help = true;
      continue;
    } else if (!arg.starts_with("-")) {
      // valmond would stop reading there, and drop what follows unread.
      return std::unexpected("options rejected: unexpected argument \"" + std::string(arg) +
                             "\"; name the units with --units=");
    } else {
      taken.valmond.push_back(arg);
      // The value is passed on unexamined, so in "--units -t5" the -t5 stays valmond's. An option
      // that ends the line goes on without a value.
      if (TakesNextAsValue(arg) && i + 1 < args.size()) taken.valmond.push_back(args[++i]);
      continue;
    }
    if (!timeout) return std::unexpected(timeout.error());
    taken.timeout = *timeout;
  }
  return taken;
}

}  // namespace valmond::plugin
