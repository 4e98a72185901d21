// What valmond-textfile writes for node_exporter's textfile collector: one
// check in the Prometheus text format.
#ifndef VALMOND_CMD_CHECK_VALMOND_METRICS_H_
#define VALMOND_CMD_CHECK_VALMOND_METRICS_H_

#include <optional>
#include <string>

#include "cmd/check_valmond/report.h"

namespace valmond::plugin {

struct Metrics {
  bool listed = false;         // the units could be listed
  int exit_status = 0;         // as valmond's: 1 declared in this check, 2 options rejected
  bool state_file_ok = true;   // read and stored, the declarations too
  bool stored = true;          // the counters stored
  std::optional<Check> check;  // where the units were listed
};

// valmond_units_listed, valmond_exit_status and valmond_state_file_ok, and,
// where the counters were listed and stored (else these series go stale
// rather than show old counts as current), per unit asked for
// valmond_unit_consecutive_failures (its counter) and
// valmond_unit_declared_failed (1 from its declaration until it is seen
// active again).
std::string MetricsText(const Metrics& metrics);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_METRICS_H_
