// check_valmond: valmond as a monitoring plugin (Nagios, Icinga, Naemon,
// NRPE, the Zabbix agent, monit, Sensu, Consul and Nomad script checks).
//
//   check_valmond [-t SECONDS] [--units-file=FILE] [-V] [-h] VALMOND_OPTIONS...
//
// Probes as valmond does with the same options and reports each unit's
// verdict (verdict.h, report.h). -t bounds the whole check (default 50 s):
// when it runs out, the check ends with UNKNOWN, where an engine's own
// timeout would say CRITICAL.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/check_valmond/plugin_args.h"
#include "cmd/check_valmond/report.h"
#include "cmd/check_valmond/units_file.h"
#include "cmd/valmond/check.h"
#include "cmd/valmond/options.h"
#include "pkg/sys/write_all.h"

namespace {

using valmond::plugin::Report;

constexpr std::string_view kHelp =
    "Usage: check_valmond [-t SECONDS] [--units-file=FILE] [-V] [-h] VALMOND_OPTIONS...\n"
    "\n"
    "Probes the systemd units named by --units as valmond does, keeping its\n"
    "counters in valmond's state file, and reports as a monitoring plugin:\n"
    "  0 OK        every unit is active, or failing below its threshold\n"
    "  1 WARNING   no unit is a problem, but the state file failed\n"
    "  2 CRITICAL  a unit is not active and not below its threshold: declared\n"
    "              failed, never seen active, or not listed by systemd\n"
    "  3 UNKNOWN   nothing checked: the units could not be listed, no unit was\n"
    "              named, the options were rejected, or -t ran out\n"
    "\n"
    "  -t, --timeout=SECONDS  bound on the whole check (default 50)\n"
    "  --units-file=FILE      the units to check, one per line, besides --units\n"
    "  -V, --version          print the version and exit (3)\n"
    "  -h, --help             print this help and exit (3)\n"
    "\n"
    "valmond's options:\n";

int Print(const Report& report) {
  valmond::sys::WriteAll(STDOUT_FILENO, report.line);
  return report.status;
}

// What the check prints when its time runs out, made before the clock runs.
std::string timed_out;

void EndAtTimeout(int) {
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, timed_out.data(), timed_out.size());
  ::_exit(valmond::plugin::kUnknown);
}

// The engine may start the plugin with SIGALRM blocked or ignored (both are
// inherited across exec): the bound holds whatever it was given.
void BoundTheCheck(unsigned seconds) {
  timed_out = valmond::plugin::Unknown("no answer within the plugin's timeout of " +
                                       std::to_string(seconds) + " s")
                  .line;
  struct sigaction action {};
  action.sa_handler = EndAtTimeout;
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  ::alarm(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valmond;
  // A log nobody reads must not end the check before its state is stored.
  ::signal(SIGPIPE, SIG_IGN);
  auto plugin_args =
      plugin::TakePluginArgs(std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!plugin_args) return Print(plugin::Unknown(plugin_args.error()));
  if (plugin_args->version) {
    sys::WriteAll(STDOUT_FILENO, "check_valmond " VALMOND_VERSION "\n");
    return plugin::kUnknown;
  }
  ParseResult parsed = ParseOptions(plugin_args->valmond);
  if (plugin_args->help || std::holds_alternative<HelpRequest>(parsed)) {
    sys::WriteAll(STDOUT_FILENO, std::string(kHelp) + UsageText("valmond"));
    return plugin::kUnknown;
  }
  if (const auto* rejection = std::get_if<Rejection>(&parsed)) {
    return Print(plugin::Unknown("options rejected: " + rejection->message));
  }
  Options& options = std::get<Options>(parsed);
  for (std::string_view file : plugin_args->units_files) {
    auto units = plugin::ReadUnitsFile(std::string(file));
    if (!units) return Print(plugin::Unknown("cannot read the units file: " + units.error()));
    options.units.insert(options.units.end(), units->begin(), units->end());
  }
  if (options.units.empty()) return Print(plugin::NoUnitNamed());
  BoundTheCheck(plugin_args->timeout);
  auto check = plugin::RunCheck(options);
  return Print(check ? plugin::Reported(*check) : plugin::NothingChecked(check.error()));
}
