// What check_valmond prints and exits with, as monitoring plugins do: one
// status line, "VALMOND <STATE> - <text>", with the counters as performance
// data, and 0 OK, 1 WARNING, 2 CRITICAL or 3 UNKNOWN. Each unit's part is
// its verdict (verdict.h):
//
// | the check                                             | status   |
// |-------------------------------------------------------|----------|
// | a unit asked for is a problem                         | CRITICAL |
// |   (the text also names a state file that failed)      |          |
// | no unit is a problem, but the state file failed       | WARNING  |
// | every unit asked for is active or below its threshold | OK       |
// | the units could not be listed                         | UNKNOWN  |
// | no unit was named: nothing to check                   | UNKNOWN  |
#ifndef VALMOND_CMD_CHECK_VALMOND_REPORT_H_
#define VALMOND_CMD_CHECK_VALMOND_REPORT_H_

#include <string>

#include "cmd/valmond/check.h"

namespace valmond::plugin {

enum Status { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

struct Report {
  Status status;
  std::string line;  // with its line feed
};

Report Reported(const Check& check);

// A check that could not list the units.
Report NothingChecked(const std::string& listing_error);

// A check that names no unit.
Report NoUnitNamed();

// A check that could not start: its options rejected, or its time out.
Report Unknown(const std::string& text);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_REPORT_H_
