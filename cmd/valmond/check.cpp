/*
 * Runs one probe and packs its results into a Check, or reads stored counters without probing; the
 * logger set here is shared by the whole process.
 */
#include "cmd/valmond/check.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/options.h"
#include "cmd/valmond/probe.h"
#include "pkg/logging/logging.h"

namespace valmond::plugin {

void LogChecksTo(const logging::Logger& log) { internal::Logger = log; }

std::expected<Check, std::string> RunCheck(const Options& options) {
  Probe probe(options);
  if (auto listing = probe.Run()) return std::unexpected(*listing);
  // The values are matched by position, so they must follow the order of Check's fields.
  return Check{options.failure_threshold, probe.statuses(), probe.state().Units, probe.declared(),
               probe.state_outcome()};
}

std::map<std::string, int64_t> StoredCounters(const Options& options) {
  return internal::ReadStateFrom(internal::FindStateFile(options.state_file)).state.Units;
}

}  // namespace valmond::plugin
