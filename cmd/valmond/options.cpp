/*
 * Reads the command line into an Options value and writes the usage text, both from one table of
 * option definitions. ParseOptions walks the arguments from left to right, finds each long option
 * in the table and lets its `set` function parse and store the value; the first rejection or help
 * request ends the walk. UsageText goes through the same table, so an entry added there is both
 * parsed and documented. The defaults it shows come from a fresh Options, the same values
 * ParseOptions starts from.
 */
#include "cmd/valmond/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/value_syntax.h"
#include "pkg/text/quote.h"

namespace valmond {
namespace {

struct OptionDef {
  std::string_view name;
  std::string_view value_word;
  std::string_view help;
  // Converts and stores a value; returns the reason for a rejected one.
  std::function<std::optional<std::string>(std::string_view, Options&, bool first_time)> set;
  // The default as the usage text shows it; empty when it is not shown.
  // Made only when the usage text is, which a probing run never writes.
  std::string (*shown_default)();
};

// Stores a parsed value, or hands back the parser's reason.
template <typename T, typename Store>
std::optional<std::string> Apply(std::expected<T, std::string> parsed, Store store) {
  if (!parsed) return std::move(parsed).error();
  store(*parsed);
  return std::nullopt;
}

// In byte order of the names, which is the order of the usage text.
const std::array<OptionDef, 4>& Definitions() {
  // Built on first use and then kept, so the pointers FindOption returns and the names
  // ParseOptions remembers stay valid.
  static const std::array<OptionDef, 4> definitions{{
      {"dbus-call-timeout", "duration", "timeout for D-Bus calls",
       [](std::string_view v, Options& o, bool) {
         return Apply(ParseDuration(v), [&](auto d) { o.dbus_call_timeout = d; });
       },
       [] { return FormatDuration(Options().dbus_call_timeout); }},
      {"failure-threshold", "uint",
       "minimum consecutive failures for a probe to be considered failed after having succeeded",
       [](std::string_view v, Options& o, bool) {
         return Apply(ParseUint64(v), [&](auto n) { o.failure_threshold = n; });
       },
       [] { return std::to_string(Options().failure_threshold); }},
      {"state-file", "string", "path to a file where the intermediate state should be stored",
       [](std::string_view v, Options& o, bool) -> std::optional<std::string> {
         o.state_file = v;
         return std::nullopt;
       },
       [] { return text::Quote(Options().state_file); }},
      {"units", "strings", "a comma separated list of systemd units whose state should be probed",
       [](std::string_view v, Options& o, bool first_time) {
         // The first occurrence replaces the default; later ones append.
         return Apply(ParseUnitList(v), [&](auto names) {
           // Runs only once the whole value has parsed. As later lists append, --units=a
           // --units=b,c gives a, b, c.
           if (first_time) o.units.clear();
           o.units.insert(o.units.end(), names.begin(), names.end());
         });
       },
       [] { return std::string(); }},
  }};
  return definitions;
}

const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& option : Definitions()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

Rejection Reject(std::string message) { return Rejection{std::move(message)}; }

}  // namespace

ParseResult ParseOptions(const std::vector<std::string_view>& args) {
  Options options;
  // Names of the options set so far, from which first_time is worked out; only the units entry
  // uses it.
  std::vector<std::string_view> seen;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // Plain arguments are skipped, not collected, and options after them are still read.
    if (arg.empty() || arg[0] != '-' || arg == "-") continue;  // plain argument
    if (arg == "--") break;                                    // the rest is plain
    if (arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      // body[0] exists, since a bare -- has already ended the loop.
      if (body[0] == '-' || body[0] == '=') return Reject("bad flag syntax: " + std::string(arg));
      size_t eq = body.find('=');
      // Without an = eq is npos, and substr takes the whole body. Only the first = splits, so
      // --state-file=/x=y has the value /x=y.
      std::string_view name = body.substr(0, eq);
      // Tested before the table and before a value is looked for, so --help=yes asks for help as
      // well.
      if (name == "help") return HelpRequest{};
      const OptionDef* option = FindOption(name);
      if (!option) return Reject("unknown flag: --" + std::string(name));
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Advancing i keeps the value from being read again as an option: --state-file --units=a
        // stores "--units=a" as the path and leaves the units alone.
        value = args[++i];  // the next argument, whatever it holds
      } else {
        return Reject("flag needs an argument: " + std::string(arg));
      }
      bool first_time = std::find(seen.begin(), seen.end(), option->name) == seen.end();
      if (auto reason = option->set(value, options, first_time)) {
        return Reject("invalid argument " + text::Quote(value) + " for " +
                      text::Quote("--" + std::string(option->name)) + " flag: " + *reason);
      }
      seen.push_back(option->name);
      continue;
    }
    // A group of one-letter options; none exists but -h.
    std::string_view letters = arg.substr(1);
    // Must come before the rejection below, which would otherwise refuse arguments such as
    // -test.v.
    if (letters.starts_with("test.")) continue;
    // Only the first letter counts, so -help and -hx ask for help too. There is at least one
    // letter, as a lone - was skipped above.
    if (letters[0] == 'h') return HelpRequest{};
    return Reject("unknown shorthand flag: " + text::QuoteFirstChar(letters) + " in -" +
                  std::string(letters));
  }
  return options;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  std::vector<std::string> left;
  size_t width = 0;
  for (const OptionDef& option : Definitions()) {
    left.push_back("      --" + std::string(option.name) + " " + std::string(option.value_word));
    width = std::max(width, left.back().size());
  }
  for (size_t i = 0; i < left.size(); i++) {
    const OptionDef& option = Definitions()[i];
    text += left[i];
    // Lines the help texts up 3 spaces after the longest left part. That is the 34 characters of
    // the dbus-call-timeout entry, so the 21 of the units entry get 34 + 3 - 21 = 16 spaces.
    text.append(width + 3 - left[i].size(), ' ');
    text += option.help;
    std::string shown_default = option.shown_default();
    if (!shown_default.empty()) text += " (default " + shown_default + ")";
    text += '\n';
  }
  return text;
}

}  // namespace valmond
