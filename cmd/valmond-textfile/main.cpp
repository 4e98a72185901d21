// valmond-textfile: valmond for node_exporter's textfile collector.
//
//   valmond-textfile DIRECTORY [valmond options...]
//   valmond-textfile -h|--help|-V|--version
//
// Checks as check_valmond does, logs valmond's records on standard error,
// and writes DIRECTORY/valmond.prom (metrics.h, metrics_file.h).
// Exit status, the first that holds:
//   2  the options were rejected, or no unit was named (or help was shown)
//   4  the metrics could not be written to DIRECTORY
//   3  nothing was checked: the units could not be listed
//   6  the units were listed, but the state file could not be read or stored
//   1  a unit was declared failed in this run
//   0  otherwise
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/valmond-textfile/metrics.h"
#include "cmd/valmond-textfile/metrics_file.h"
#include "cmd/valmond/check.h"
#include "cmd/valmond/options.h"
#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/write_all.h"

namespace {

constexpr int kRejected = 2;
constexpr int kListingFailed = 3;
constexpr int kCannotWrite = 4;
constexpr int kStateFileFailed = 6;

constexpr std::string_view kUsage =
    "Usage: valmond-textfile DIRECTORY [valmond options...]\n"
    "       valmond-textfile -h|--help|-V|--version\n"
    "Writes DIRECTORY/valmond.prom for node_exporter's textfile collector.\n"
    "Exit status: 0 checked; 1 a unit was declared failed; 2 options rejected or\n"
    "no unit named; 3 the units could not be listed; 4 the metrics could not be\n"
    "written; 6 the state file could not be read or stored.\n";

// One line of the exporter's own on standard error, filed at priority err
// where that is the journal, as the records are.
void Complain(const std::string& text) {
  std::string line = valmond::logging::StderrPriority() == valmond::logging::Priority::kPrefix
                         ? "<3>valmond-textfile: " + text + "\n"
                         : "valmond-textfile: " + text + "\n";
  valmond::sys::WriteAll(STDERR_FILENO, line);
}

// Writes the metrics; the exit status `status`, or kCannotWrite.
int Written(const std::string& directory, const valmond::plugin::Metrics& metrics, int status) {
  auto written =
      valmond::plugin::WriteMetricsFile(directory, valmond::plugin::MetricsText(metrics));
  if (!written) {
    Complain("cannot write the metrics: " + written.error());
    return kCannotWrite;
  }
  return status;
}

valmond::plugin::Metrics NotListed(const valmond::Options& options) {
  return {false, 0, true,
          valmond::plugin::StoredRows(options.units, valmond::plugin::StoredCounters(options),
                                      options.failure_threshold)};
}

// What the command line asks for, where it is not a check: help, the
// version, or a first argument that is no directory.
std::optional<int> NotACheck(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-V" || first == "--version") {
    valmond::sys::WriteAll(STDOUT_FILENO, "valmond-textfile " VALMOND_VERSION "\n");
    return 0;
  }
  if (first == "-h" || first == "--help") {
    valmond::sys::WriteAll(STDOUT_FILENO, std::string(kUsage) + valmond::UsageText("valmond"));
    return kRejected;
  }
  if (first.empty() || first.starts_with("-")) {
    Complain(first.empty()
                 ? "the first argument must be the textfile directory"
                 : "the first argument must be the textfile directory, not " + std::string(first));
    valmond::sys::WriteAll(STDERR_FILENO, kUsage);
    return kRejected;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valmond;
  // A log nobody reads (standard error a pipe no one drains) must not end
  // the run before its counters and metrics are written.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto status = NotACheck(argc, argv)) return *status;
  std::string directory = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);

  logging::Logger log = logging::New().WithName("valmond");
  plugin::LogChecksTo(log);
  ParseResult parsed = ParseOptions(args);
  if (const auto* rejection = std::get_if<Rejection>(&parsed)) {
    Complain(rejection->message);
    sys::WriteAll(STDERR_FILENO, kUsage);
    return Written(directory, {false, 2, true, {}}, kRejected);
  }
  if (!std::holds_alternative<Options>(parsed)) {
    sys::WriteAll(STDOUT_FILENO, std::string(kUsage) + UsageText("valmond"));
    return kRejected;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.units.empty()) {
    Complain("no unit named: give them with --units=a.service,...");
    return Written(directory, {false, 2, true, {}}, kRejected);
  }

  auto check = plugin::RunCheck(options);
  if (!check) {
    log.Error(check.error(), "failed to list systemd units");
    return Written(directory, NotListed(options), kListingFailed);
  }
  bool state_file_ok = !check->state.FirstFailure();
  int declared = check->declared.empty() ? 0 : 1;
  return Written(directory, {true, declared, state_file_ok, plugin::RowsOf(*check)},
                 state_file_ok ? declared : kStateFileFailed);
}
