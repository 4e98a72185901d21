/*
 * Applies one probe's status to a unit's stored counter: active resets it to 0, any other status
 * raises it unless it is -1, and reaching the threshold declares the unit failed and sets the
 * counter back to -1.
 */
#include "cmd/valmond/internal/updater.h"
#include <cstdint>
#include <string>
#include <string_view>
#include "cmd/valmond/internal/state.h"
#include "pkg/logging/logging.h"

namespace valmond::internal {

bool isActive(std::string_view status) { return status == "active"; }

Updater NewUpdater(State& state, uint64_t threshold) { return Updater(state, threshold); }

void Updater::Update(const std::string& unit, std::string_view status) {
  auto [it, inserted] = state_.Units.try_emplace(unit, -1);
  int64_t& counter = it->second;
  if (isActive(status)) {
    counter = 0;
    return;
  }
  if (counter == -1) return;  // not counted until seen active

  logging::Logger log =
      Logger.WithValues({{"unit", unit}, {"threshold", threshold_}, {"unit_status", status}});
  // Compared modulo 2^64, so any stored counter works with any threshold.
  uint64_t failures = uint64_t(counter) + 1;
  // Equality, not at-least: with a threshold of 3, a stored 2 becomes 3 and declares the unit,
  // while a stored 3 becomes 4 and counts on.
  if (failures == threshold_) {
    counter = -1;
    declared_.push_back(unit);
    log.Info("treat unit as failed");
    return;
  }
  counter = int64_t(failures);
  log.WithValues({{"num_failures", counter}})
      .Info(
          "observed unit failure, but the number of consequent unit failures is still below the "
          "threshold");
}

}  // namespace valmond::internal
