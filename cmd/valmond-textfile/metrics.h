// What valmond-textfile writes for node_exporter's textfile collector: one
// check in the Prometheus text format.
#ifndef VALMOND_CMD_VALMOND_TEXTFILE_METRICS_H_
#define VALMOND_CMD_VALMOND_TEXTFILE_METRICS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/valmond/check.h"

namespace valmond::plugin {

// One unit asked for, as the check judged it (verdict.h).
struct UnitRow {
  std::string unit;
  std::optional<int64_t> counter;
  bool problem = false;
};

struct Metrics {
  bool listed = false;        // the units could be listed
  int exit_status = 0;        // as valmond's: 1 declared in this check, 2 options rejected
  bool state_file_ok = true;  // read (or not there yet) and stored
  std::vector<UnitRow> units;
};

// The rows of a check that listed the units.
std::vector<UnitRow> RowsOf(const Check& check);

// The rows a check that could not list the units keeps: the verdicts the
// last check stored, for each unit asked for that has a counter there (a
// failure to look is never a recovery; valmond_units_listed 0 says they
// are stale).
std::vector<UnitRow> StoredRows(const std::vector<std::string>& units,
                                const std::map<std::string, int64_t>& counters, uint64_t threshold);

// valmond_units_listed, valmond_exit_status and valmond_state_file_ok, and
// per unit valmond_unit_consecutive_failures (its counter, -1 for none),
// valmond_unit_problem (1 for a unit that is a problem: what the shipped
// alert fires on) and valmond_unit_declared_failed (the same values, under
// the name alerts written for earlier releases read).
std::string MetricsText(const Metrics& metrics);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_VALMOND_TEXTFILE_METRICS_H_
