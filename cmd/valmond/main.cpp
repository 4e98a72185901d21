// valmond: probes the health of chosen systemd units, one probe per run.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/options.h"
#include "cmd/valmond/probe.h"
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

  // Never destroyed: the run ends right after, and its descriptors and the
  // lock go with the process, without a system call each.
  alignas(Probe) static unsigned char storage[sizeof(Probe)];
  Probe& probe = *new (storage) Probe(options);
  if (auto failure = probe.Run()) {
    log.Error(*failure, "failed to list systemd units");
    return 0;
  }
  return probe.declared().empty() ? 0 : 1;
}
