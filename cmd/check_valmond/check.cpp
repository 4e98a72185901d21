/*
 * Runs one probe, folds its outcome into the declarations kept beside the state file, and gathers
 * both into a Check. Meanwhile StateFailures boils the log records down to one error and a store
 * flag. RunCheck reads first() only after the declarations are stored, so errors from that step
 * reach the Check too.
 */
#include "cmd/check_valmond/check.h"

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "cmd/check_valmond/declarations.h"
#include "cmd/check_valmond/report.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/options.h"
#include "cmd/valmond/probe.h"
#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"

namespace valmond::plugin {

void StateFailures::Observe(const logging::Record& record) {
  if (record.level != logging::Level::kError) return;
  // Comes before the early return, since a store can fail after another error has already filled
  // first_.
  store_failed_ |= internal::IsStoreFailure(record.message);
  if (first_) return;
  std::string_view error = record.error.value_or("");
  if (record.message == "failed to load state" && error.ends_with(": no such file or directory")) {
    return;
  }
  first_ = std::string(record.message) + ": " + std::string(error);
}

std::expected<Check, std::string> RunCheck(const Options& options, const StateFailures& failures) {
  Probe probe(options);
  // Returns before the declarations are opened, so a failed listing leaves them as they were.
  if (auto listing = probe.Run()) return std::unexpected(*listing);
  int64_t now = ::time(nullptr);
  Declarations declarations(probe.state_path());
  declarations.Apply(probe.statuses(), probe.declared(), now);
  declarations.Store();
  return Check{options.failure_threshold, probe.statuses(),    probe.state().Units,
               probe.declared(),          declarations.held(), now,
               failures.first()};
}

}  // namespace valmond::plugin
