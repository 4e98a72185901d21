// The counting rule: when a run of failures after an active probe reaches
// the threshold, the unit is declared failed, once per run of failures.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_UPDATER_H_
#define VALMOND_CMD_VALMOND_INTERNAL_UPDATER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/valmond/internal/state.h"

namespace valmond::internal {

// Only the exact text "active" is healthy.
bool isActive(std::string_view status);

class Updater {
 public:
  // Counts into `state`, which must outlive the Updater.
  Updater(State& state, uint64_t threshold) : state_(state), threshold_(threshold) {}

  // Applies one probe's `status` to `unit`'s counter.
  void Update(const std::string& unit, std::string_view status);

  // Whether any unit was declared failed by this Updater.
  bool HasFailures() const { return !declared_.empty(); }

  // The units this Updater declared failed, in the order it did.
  const std::vector<std::string>& Declared() const { return declared_; }

 private:
  State& state_;
  uint64_t threshold_;
  std::vector<std::string> declared_;
};

Updater NewUpdater(State& state, uint64_t threshold);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_UPDATER_H_
