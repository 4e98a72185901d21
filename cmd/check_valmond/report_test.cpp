/*
 * Checks the exact status and line that Reported gives for a table of findings, then the lines of
 * the two functions for checks that have no findings. All rows but the last start from Found,
 * which fixes the units, the threshold and the time, so that a row states only its counters,
 * declarations and state failure. One parameterised test compares the result with the row.
 */
#include "cmd/check_valmond/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/check_valmond/declarations.h"

#include "tests/support/case_name.h"

namespace valmond::plugin {
namespace {

// A fixed time, so that the ages come out the same on each run; rows subtract from it to set how
// long ago a declaration was made.
constexpr int64_t kNow = 1'800'000'000;

struct ReportCase {
  const char* name;
  Check check;
  Status status;
  std::string line;
};
VALMOND_PRINT_CASE_AS(ReportCase, name)

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, SaysTheStateOfTheCheck) {
  Report r = Reported(GetParam().check);
  EXPECT_EQ(r.status, GetParam().status);
  // Compared whole, so a change of spacing, punctuation or unit order in the output fails rows
  // just as a change of words does.
  EXPECT_EQ(r.line, GetParam().line);
}

// Two units asked for, threshold 3, and what the check found.
Check Found(std::map<std::string, int64_t> counters, std::vector<std::string> declared,
            Declared held, std::optional<std::string> failure = std::nullopt) {
  // Filled by position, so the values must stand in the order of the fields in Check. Reported
  // uses only the unit names from the statuses, so "failed" for web.service does not make a row
  // CRITICAL by itself; the held declarations do.
  return Check{3,
               {{"db.service", "active"}, {"web.service", "failed"}},
               std::move(counters),
               std::move(declared),
               std::move(held),
               kNow,
               std::move(failure)};
}

// The rows trace the age limits: 14 * 60 + 5 s is 845 s, cut to 14 min; 59 s is under a minute; 3
// * 3600 + 7 * 60 s is 187 min, so 3 h 7 min; 3 * 86400 s is 4320 min, past the limit of 2880, so
// 3 d. Rows whose counters lack db.service expect -1 for it. With both a declaration and a state
// failure, the line is CRITICAL and does not mention the failure. The last row builds its own
// Check to get threshold 0 and a quote in the unit name.
INSTANTIATE_TEST_SUITE_P(
    Checks, ReportTest,
    ::testing::Values(
        ReportCase{"ok", Found({{"db.service", 0}, {"web.service", 0}}, {}, {}), kOk,
                   "VALMOND OK - no unit declared failed | 'db.service'=0;;3 "
                   "'web.service'=0;;3\n"},
        ReportCase{"ok_below_threshold", Found({{"db.service", 0}, {"web.service", 2}}, {}, {}),
                   kOk,
                   "VALMOND OK - no unit declared failed; failing below the threshold: "
                   "web.service | 'db.service'=0;;3 'web.service'=2;;3\n"},
        ReportCase{"declared_now",
                   Found({{"db.service", 0}, {"web.service", -1}}, {"web.service"},
                         {{"web.service", kNow}}),
                   kCritical,
                   "VALMOND CRITICAL - declared failed: web.service | 'db.service'=0;;3 "
                   "'web.service'=-1;;3\n"},
        // The next checks: still down, still CRITICAL, with how long.
        ReportCase{"still_declared",
                   Found({{"db.service", 0}, {"web.service", -1}}, {},
                         {{"web.service", kNow - 14 * 60 - 5}}),
                   kCritical,
                   "VALMOND CRITICAL - declared failed: web.service (declared 14 min ago) | "
                   "'db.service'=0;;3 'web.service'=-1;;3\n"},
        ReportCase{"still_declared_a_moment_ago",
                   Found({{"web.service", -1}}, {}, {{"web.service", kNow - 59}}), kCritical,
                   "VALMOND CRITICAL - declared failed: web.service (declared under a minute "
                   "ago) | 'db.service'=-1;;3 'web.service'=-1;;3\n"},
        ReportCase{"still_declared_for_hours",
                   Found({{"web.service", -1}}, {}, {{"web.service", kNow - 3 * 3600 - 7 * 60}}),
                   kCritical,
                   "VALMOND CRITICAL - declared failed: web.service (declared 3 h 7 min ago) | "
                   "'db.service'=-1;;3 'web.service'=-1;;3\n"},
        ReportCase{"still_declared_for_days",
                   Found({{"web.service", -1}}, {}, {{"web.service", kNow - 3 * 86400}}), kCritical,
                   "VALMOND CRITICAL - declared failed: web.service (declared 3 d ago) | "
                   "'db.service'=-1;;3 'web.service'=-1;;3\n"},
        // A declaration of a unit no longer asked for is not this check's.
        ReportCase{"held_unit_not_asked_for",
                   Found({{"db.service", 0}, {"web.service", 0}}, {}, {{"old.service", kNow}}), kOk,
                   "VALMOND OK - no unit declared failed | 'db.service'=0;;3 "
                   "'web.service'=0;;3\n"},
        ReportCase{"critical_before_warning",
                   Found({{"web.service", -1}}, {"web.service"}, {{"web.service", kNow}},
                         "failed to create state file: open /x: permission denied"),
                   kCritical,
                   "VALMOND CRITICAL - declared failed: web.service | 'db.service'=-1;;3 "
                   "'web.service'=-1;;3\n"},
        ReportCase{"warning_state_file",
                   Found({{"db.service", 0}, {"web.service", 0}}, {}, {},
                         "failed to create state file: open /x: permission denied"),
                   kWarning,
                   "VALMOND WARNING - units probed, but the state file failed: failed to create "
                   "state file: open /x: permission denied | 'db.service'=0;;3 "
                   "'web.service'=0;;3\n"},
        ReportCase{
            "no_threshold_no_critical_level",
            Check{
                0, {{"it's.service", "failed"}}, {{"it's.service", 4}}, {}, {}, kNow, std::nullopt},
            kOk,
            "VALMOND OK - no unit declared failed; failing below the threshold: "
            "it's.service | 'it''s.service'=4;;\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both functions leave Line's data argument at its empty default, so the line feed follows the
// text directly, with no bar.
TEST(ReportTest, UnknownHasNoPerformanceData) {
  EXPECT_EQ(NothingChecked("dbus: deadline exceeded").line,
            "VALMOND UNKNOWN - nothing checked: failed to list systemd units: dbus: deadline "
            "exceeded\n");
  EXPECT_EQ(NothingChecked("x").status, kUnknown);
  EXPECT_EQ(Unknown("options rejected: x").line, "VALMOND UNKNOWN - options rejected: x\n");
}

}  // namespace
}  // namespace valmond::plugin
