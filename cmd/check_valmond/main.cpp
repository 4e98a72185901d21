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
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/check_valmond/declarations.h"
#include "cmd/check_valmond/plugin_args.h"
#include "cmd/check_valmond/report.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/options.h"
#include "cmd/valmond/probe.h"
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

// The first ERROR record about the state file or the declarations, as
// "message: error". A state file that is not there yet is a first check.
struct StateFailures {
  std::optional<std::string> first;

  void Observe(const valmond::logging::Record& record) {
    if (record.level != valmond::logging::Level::kError || first) return;
    std::string_view error = record.error.value_or("");
    if (record.message == "failed to load state" &&
        error.ends_with(": no such file or directory")) {
      return;
    }
    first = std::string(record.message) + ": " + std::string(error);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace valmond;
  // A log nobody reads must not end the check before its state is stored.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto timeout = plugin::TakeTimeout(&args);
  if (!timeout) return Print(plugin::Unknown(timeout.error()));
  BoundTheCheck(*timeout);

  StateFailures failures;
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
  const Options& options = std::get<Options>(parsed);

  Probe probe(options);
  if (auto listing = probe.Run()) return Print(plugin::NothingChecked(*listing));
  int64_t now = ::time(nullptr);
  // Under the state file's lock, which the probe holds.
  plugin::Declarations declarations(probe.state_path());
  declarations.Apply(probe.statuses(), probe.declared(), now);
  declarations.Store();
  plugin::Check check{options.failure_threshold,
                      probe.statuses(),
                      probe.state().Units,
                      probe.declared(),
                      declarations.held(),
                      now,
                      failures.first};
  return Print(plugin::Reported(check));
}
