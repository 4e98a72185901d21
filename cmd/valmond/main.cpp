// valmond: probes the health of chosen systemd units, one probe per run.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_file.h"
#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/internal/updater.h"
#include "cmd/valmond/list_units.h"
#include "cmd/valmond/options.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/write_all.h"

namespace {

// Reports a rejected option or a help request; the process then ends with 2.
int ExitForOptions(const valmond::ParseResult& result, std::string_view program) {
  std::string usage = valmond::UsageText(program);
  if (const auto* rejection = std::get_if<valmond::Rejection>(&result)) {
    valmond::sys::WriteAll(STDERR_FILENO, rejection->message + "\n" + usage);
    valmond::sys::WriteAll(STDOUT_FILENO, rejection->message + "\n");
  } else {
    valmond::sys::WriteAll(STDERR_FILENO, usage);
    valmond::sys::WriteAll(STDOUT_FILENO, std::string(valmond::kHelpLine) + "\n");
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valmond;
  // A log nobody reads (stderr a closed pipe) must not end the run before
  // the counters are stored; failed writes are only lost records.
  ::signal(SIGPIPE, SIG_IGN);
  logging::Logger log = logging::New().WithName("valmond");
  internal::Logger = log;

  std::string_view program = argc > 0 ? argv[0] : "valmond";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseOptions(args);
  if (!std::holds_alternative<Options>(parsed)) return ExitForOptions(parsed, program);
  const Options& options = std::get<Options>(parsed);

  const internal::UnitNames wanted(options.units);
  // Finding, locking and reading the state file need nothing from systemd,
  // so they are done while the manager builds its reply; nothing is changed
  // or logged there, so a listing that fails leaves the state file as it was.
  internal::StateFile state_file(options.state_file);
  auto units = listUnits(options.dbus_call_timeout, &wanted, [&] { state_file.ReadAhead(); });
  if (!units) {
    log.Error(units.error().text, "failed to list systemd units");
    return 0;
  }

  internal::State state = state_file.Load();
  internal::Updater updater = internal::NewUpdater(state, options.failure_threshold);
  for (const auto& [unit, status] : internal::FilterBy(*units, options.units)) {
    updater.Update(unit, status);
  }
  state_file.Store(state);
  return updater.HasFailures() ? 1 : 0;
}
