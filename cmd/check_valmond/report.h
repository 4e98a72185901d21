// What check_valmond prints and exits with, as monitoring plugins do: one
// status line, "VALMOND <STATE> - <text>", with the counters as performance
// data, and 0 OK, 1 WARNING, 2 CRITICAL or 3 UNKNOWN.
//
// | the check                                         | status          |
// |---------------------------------------------------|-----------------|
// | a unit asked for is declared failed, now or since | CRITICAL        |
// |   an earlier check, and not seen active since     |                 |
// | the units were listed, but the state file (or the | WARNING         |
// |   declarations beside it) failed                  |                 |
// | the units were listed and nothing is declared     | OK              |
// | the units could not be listed                     | UNKNOWN         |
#ifndef VALMOND_CMD_CHECK_VALMOND_REPORT_H_
#define VALMOND_CMD_CHECK_VALMOND_REPORT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/check_valmond/declarations.h"
#include "cmd/valmond/internal/units.h"

namespace valmond::plugin {

enum Status { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

struct Report {
  Status status;
  std::string line;  // with its line feed
};

// What one check found.
struct Check {
  uint64_t threshold = 0;
  internal::UnitStatuses statuses;          // each unit asked for
  std::map<std::string, int64_t> counters;  // after the check
  std::vector<std::string> declared;        // in this check
  Declared held;                            // since, in seconds
  int64_t now = 0;                          // seconds since the epoch
  // The first failure of the state file or the declarations, as
  // "message: error"; nullopt where they were read and stored.
  std::optional<std::string> state_failure;
};

Report Reported(const Check& check);

// A check that could not list the units.
Report NothingChecked(const std::string& listing_error);

// A check that could not start: its options rejected, or its time out.
Report Unknown(const std::string& text);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_REPORT_H_
