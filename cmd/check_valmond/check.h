// One check, as check_valmond and valmond-textfile make it: a probe as
// valmond's, and what it found, each outcome a value.
#ifndef VALMOND_CMD_CHECK_VALMOND_CHECK_H_
#define VALMOND_CMD_CHECK_VALMOND_CHECK_H_

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "cmd/valmond/internal/state_file.h"
#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/options.h"

namespace valmond::plugin {

// What one check found.
struct Check {
  uint64_t threshold = 0;
  internal::UnitStatuses statuses;          // each unit asked for ("" not listed)
  std::map<std::string, int64_t> counters;  // after the count, stored or not
  std::vector<std::string> declared;        // in this check
  internal::StateOutcome state;             // what the load and the store met
};

// Probes with `options`; where the units could not be listed, the listing's
// error, and the state file is left as it was.
std::expected<Check, std::string> RunCheck(const Options& options);

// The counters the last check stored in the state file of `options`, read
// without the lock and without a record: for a check that could not list
// the units. None where they cannot be read.
std::map<std::string, int64_t> StoredCounters(const Options& options);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_CHECK_H_
