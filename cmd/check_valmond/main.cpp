// check_valmond: valmond as a monitoring plugin (Nagios, Icinga, Naemon,
// NRPE, the Zabbix agent, monit, Sensu, Consul and Nomad script checks).
//
//   check_valmond [-t SECONDS] VALMOND_OPTIONS...
//
// Probes as valmond does with the same options, and keeps beside the state
// file which units it saw declared failed, so that the check stays CRITICAL
// from a declaration until the unit is active again (report.h has every
// status). -t bounds the whole check (default 50 s): when it runs out, the
// check ends with UNKNOWN, where an engine's own timeout would say CRITICAL.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/check_valmond/check.h"
#include "cmd/check_valmond/plugin_args.h"
#include "cmd/check_valmond/report.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/options.h"
#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/write_all.h"

namespace {

using valmond::plugin::Report;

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

void BoundTheCheck(unsigned seconds) {
  timed_out = valmond::plugin::Unknown("no answer within the plugin's timeout of " +
                                       std::to_string(seconds) + " s")
                  .line;
  struct sigaction action {};
  action.sa_handler = EndAtTimeout;
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valmond;
  // A log nobody reads must not end the check before its state is stored.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto timeout = plugin::TakeTimeout(&args);
  if (!timeout) return Print(plugin::Unknown(timeout.error()));
  BoundTheCheck(*timeout);

  plugin::StateFailures failures;
  internal::Logger = logging::NewObserved([&](const logging::Record& r) {
                       failures.Observe(r);
                     }).WithName("valmond");
  ParseResult parsed = ParseOptions(args);
  if (const auto* rejection = std::get_if<Rejection>(&parsed)) {
    return Print(plugin::Unknown("options rejected: " + rejection->message));
  }
  if (!std::holds_alternative<Options>(parsed)) {
    sys::WriteAll(STDOUT_FILENO,
                  "Usage: check_valmond [-t SECONDS] VALMOND_OPTIONS...\n" + UsageText("valmond"));
    return plugin::kUnknown;
  }
  auto check = plugin::RunCheck(std::get<Options>(parsed), failures);
  return Print(check ? plugin::Reported(*check) : plugin::NothingChecked(check.error()));
}
