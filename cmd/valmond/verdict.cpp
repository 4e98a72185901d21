#include "cmd/valmond/verdict.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/valmond/internal/updater.h"

namespace valmond::plugin {

Verdict Judge(std::string_view status, std::optional<int64_t> counter, uint64_t threshold) {
  if (internal::isActive(status)) return Verdict::kActive;
  // Compared as the counting rule compares, modulo 2^64: -1 is never below.
  bool counting = counter && *counter > 0 && uint64_t(*counter) < threshold;
  return counting ? Verdict::kFailingBelowThreshold : Verdict::kProblem;
}

Verdict JudgeStored(std::optional<int64_t> counter, uint64_t threshold) {
  // A count leaves 0 only on an active unit, and never leaves an inactive
  // one at 0.
  return Judge(counter == 0 ? "active" : "", counter, threshold);
}

}  // namespace valmond::plugin
