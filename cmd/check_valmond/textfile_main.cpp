// valmond-textfile: valmond for node_exporter's textfile collector.
//
//   valmond-textfile DIRECTORY [valmond options...]
//
// Checks as check_valmond does (a probe with the options given, and the
// declarations kept beside the state file), logs valmond's records on
// standard error, and writes DIRECTORY/valmond.prom (metrics.h), beside its
// place first and then renamed over it, so that the collector never reads
// half of it. Exit status, one per outcome:
//   0  the units were listed and none was declared failed in this run
//   1  a unit was declared failed in this run
//   2  the options were rejected (or this usage was shown)
//   3  nothing was checked: the units could not be listed
//   4  the metrics could not be written to DIRECTORY
//   6  the units were listed, but the state file could not be read or stored
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/check_valmond/check.h"
#include "cmd/check_valmond/metrics.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/options.h"
#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/unique_fd.h"
#include "pkg/sys/write_all.h"

namespace {

constexpr int kListingFailed = 3;
constexpr int kCannotWrite = 4;
constexpr int kStateFileFailed = 6;

constexpr std::string_view kUsage = "Usage: valmond-textfile DIRECTORY [valmond options...]\n";

// Writes `text` to DIRECTORY/valmond.prom through a new file beside it; 0
// or an errno value.
int WriteAtomically(const std::string& directory, const std::string& text) {
  std::string temp = directory + "/.valmond.prom.XXXXXX";
  valmond::sys::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return errno;
  int err = valmond::sys::WriteAll(fd.get(), text);
  if (err == 0 && ::fchmod(fd.get(), 0644) != 0) err = errno;
  if (err == 0) err = fd.Close();
  if (err == 0 && ::rename(temp.c_str(), (directory + "/valmond.prom").c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err == valmond::sys::kShortWrite ? EIO : err;
}

int Written(const std::string& directory, const valmond::plugin::Metrics& metrics, int status) {
  if (int err = WriteAtomically(directory, valmond::plugin::MetricsText(metrics))) {
    valmond::sys::WriteAll(STDERR_FILENO, "valmond-textfile: cannot write " + directory +
                                              "/valmond.prom: " + valmond::sys::ErrnoText(err) +
                                              "\n");
    return kCannotWrite;
  }
  return status;
}

valmond::plugin::Metrics NotListed(int exit_status) {
  return {false, exit_status, true, true, std::nullopt};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valmond;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    sys::WriteAll(STDERR_FILENO, kUsage);
    return 2;
  }
  std::string directory = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);

  plugin::StateFailures failures;
  logging::Logger log =
      logging::NewWith(logging::SystemClock, logging::WriteToStderr, logging::StderrPriority(),
                       [&](const logging::Record& r) { failures.Observe(r); })
          .WithName("valmond");
  internal::Logger = log;
  ParseResult parsed = ParseOptions(args);
  if (const auto* rejection = std::get_if<Rejection>(&parsed)) {
    sys::WriteAll(STDERR_FILENO, rejection->message + "\n" + std::string(kUsage));
    return Written(directory, NotListed(2), 2);
  }
  if (!std::holds_alternative<Options>(parsed)) {
    sys::WriteAll(STDERR_FILENO, std::string(kUsage) + UsageText("valmond"));
    return 2;
  }

  auto check = plugin::RunCheck(std::get<Options>(parsed), failures);
  if (!check) {
    log.Error(check.error(), "failed to list systemd units");
    return Written(directory, NotListed(0), kListingFailed);
  }
  bool declared = !check->declared.empty();
  const auto& failure = failures.first();
  plugin::Metrics metrics{true, declared ? 1 : 0, !failure, !failures.store_failed(), *check};
  return Written(directory, metrics, declared ? 1 : failure ? kStateFileFailed : 0);
}
