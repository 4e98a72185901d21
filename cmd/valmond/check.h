// One check, as check_valmond and valmond-textfile make it: a probe as
// valmond's, and what it found, each outcome a value. This and verdict.h are
// all those programs see of valmond's state file and counting; the rest of
// it is internal/.
#ifndef VALMOND_CMD_VALMOND_CHECK_H_
#define VALMOND_CMD_VALMOND_CHECK_H_

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_file.h"
#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/options.h"
#include "pkg/logging/logging.h"

namespace valmond::plugin {

// Each unit asked for and the active state systemd listed it in ("" where it
// did not list it).
using UnitStatuses = internal::UnitStatuses;
// What the load and the store of the state file met, each failure as its
// record logged it.
using StateOutcome = internal::StateOutcome;
using StateFailure = internal::StateFailure;

// What one check found.
struct Check {
  uint64_t threshold = 0;
  UnitStatuses statuses;                    // each unit asked for ("" not listed)
  std::map<std::string, int64_t> counters;  // after the count, stored or not
  std::vector<std::string> declared;        // in this check
  StateOutcome state;                       // what the load and the store met
};

// Sends the records of every check to `log` (until then they are dropped).
void LogChecksTo(const logging::Logger& log);

// Probes with `options`; where the units could not be listed, the listing's
// error, and the state file is left as it was.
std::expected<Check, std::string> RunCheck(const Options& options);

// The counters the last check stored in the state file of `options`, read
// without the lock and without a record: for a check that could not list
// the units. None where they cannot be read.
std::map<std::string, int64_t> StoredCounters(const Options& options);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_VALMOND_CHECK_H_
