/*
 * Pins the exact line and status Reported gives for a finished check, and what the unknown reports
 * say without one. The table cases start from Found, a check of two active units with threshold 3,
 * change the fields they are about, and let it convert to the Check under test. A separate test
 * builds 200 units to reach the layout of many lines, which the table does not.
 */
#include "cmd/check_valmond/report.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/valmond/check.h"
#include "tests/support/case_name.h"

namespace valmond::plugin {
namespace {

struct ReportCase {
  // Also names the test in gtest, so it must be unique in the table and hold letters, digits and
  // underscores alone.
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
  EXPECT_EQ(r.line, GetParam().line);
}

// These statuses give OK with web.service's counter at 2 and CRITICAL at -1 or with no counter:
// the word "failed" alone does not decide the verdict.
const UnitStatuses kWebFailed = {{"db.service", "active"}, {"web.service", "failed"}};

// Designated initialisers must follow declaration order, so a case gives statuses, counters,
// declared, state and threshold in that sequence.
struct Found {
  UnitStatuses statuses = {{"db.service", "active"}, {"web.service", "active"}};
  std::map<std::string, int64_t> counters;
  std::vector<std::string> declared = {};
  StateOutcome state = {};
  uint64_t threshold = 3;

  // Lets a Found stand where ReportCase wants a Check. The values go in by position, so their
  // order must match Check's.
  operator Check() const { return Check{threshold, statuses, counters, declared, state}; }
};

const StateFailure kStoreFailed{"failed to create state file", "open /x: permission denied"};

// Leaves load at its default. With both units active this yields WARNING; beside a problem unit it
// adds to the CRITICAL text and leaves the status alone.
StateOutcome StoreFailed() {
  StateOutcome outcome;
  outcome.store = {kStoreFailed};
  return outcome;
}

// A load failure with its third field true: the case built on it expects OK and a line that does
// not mention the state file.
StateOutcome FirstRun() {
  StateOutcome outcome;
  outcome.load = StateFailure{"failed to load state", "open /x: no such file", true};
  return outcome;
}

// The performance data reads 'unit'=counter;;threshold, so a counter of 2 under threshold 3 ends
// in =2;;3. A unit without a counter shows -1, threshold 0 leaves the last field empty, and a
// quote in a name is doubled. The case every_kind_at_once fixes the order of the parts, and shows
// that a declared unit is not named again as not active.
INSTANTIATE_TEST_SUITE_P(
    Checks, ReportTest,
    ::testing::Values(
        ReportCase{"ok", Found{.counters = {{"db.service", 0}, {"web.service", 0}}}, kOk,
                   "VALMOND OK - no unit declared failed | 'db.service'=0;;3 "
                   "'web.service'=0;;3\n"},
        ReportCase{
            "ok_below_threshold",
            Found{.statuses = kWebFailed, .counters = {{"db.service", 0}, {"web.service", 2}}}, kOk,
            "VALMOND OK - no unit declared failed - failing below the threshold: "
            "web.service | 'db.service'=0;;3 'web.service'=2;;3\n"},
        ReportCase{"declared_now",
                   Found{.statuses = kWebFailed,
                         .counters = {{"db.service", 0}, {"web.service", -1}},
                         .declared = {"web.service"}},
                   kCritical,
                   "VALMOND CRITICAL - declared failed: web.service | 'db.service'=0;;3 "
                   "'web.service'=-1;;3\n"},
        // Declared by an earlier check or run, or never seen active: the
        // same problem, told by the state systemd lists.
        ReportCase{
            "still_down",
            Found{.statuses = kWebFailed, .counters = {{"db.service", 0}, {"web.service", -1}}},
            kCritical,
            "VALMOND CRITICAL - not active: web.service (failed) | 'db.service'=0;;3 "
            "'web.service'=-1;;3\n"},
        ReportCase{"first_check_of_a_dead_unit",
                   Found{.statuses = kWebFailed, .counters = {{"db.service", 0}}}, kCritical,
                   "VALMOND CRITICAL - not active: web.service (failed) | 'db.service'=0;;3 "
                   "'web.service'=-1;;3\n"},
        ReportCase{"misspelt",
                   Found{.statuses = {{"db.service", "active"}, {"web.sevice", ""}},
                         .counters = {{"db.service", 0}, {"web.sevice", -1}}},
                   kCritical,
                   "VALMOND CRITICAL - not listed by systemd: web.sevice | 'db.service'=0;;3 "
                   "'web.sevice'=-1;;3\n"},
        ReportCase{
            "every_kind_at_once",
            Found{.statuses = {{"a.service", "failed"},
                               {"b.service", "inactive"},
                               {"c.service", ""},
                               {"d.service", "failed"}},
                  .counters =
                      {{"a.service", -1}, {"b.service", -1}, {"c.service", -1}, {"d.service", 1}},
                  .declared = {"a.service"},
                  .state = StoreFailed()},
            kCritical,
            "VALMOND CRITICAL - declared failed: a.service - not active: b.service "
            "(inactive) - not listed by systemd: c.service - and the state file failed: "
            "failed to create state file: open /x: permission denied - failing below the "
            "threshold: d.service | 'a.service'=-1;;3 'b.service'=-1;;3 'c.service'=-1;;3 "
            "'d.service'=1;;3\n"},
        ReportCase{
            "warning_state_file",
            Found{.counters = {{"db.service", 0}, {"web.service", 0}}, .state = StoreFailed()},
            kWarning,
            "VALMOND WARNING - units probed, but the state file failed: failed to create "
            "state file: open /x: permission denied | 'db.service'=0;;3 "
            "'web.service'=0;;3\n"},
        ReportCase{"first_run_is_no_failure",
                   Found{.counters = {{"db.service", 0}, {"web.service", 0}}, .state = FirstRun()},
                   kOk,
                   "VALMOND OK - no unit declared failed | 'db.service'=0;;3 "
                   "'web.service'=0;;3\n"},
        ReportCase{"threshold_zero_never_declares_but_a_failed_unit_is_a_problem",
                   Found{.statuses = {{"it's.service", "failed"}},
                         .counters = {{"it's.service", 4}},
                         .threshold = 0},
                   kCritical,
                   "VALMOND CRITICAL - not active: it's.service (failed) | 'it''s.service'=4;;\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hundreds of units: a first line short enough for every agent (NRPE's
// version 2 packets carry 1,024 bytes), a line for each unit it names, and
// every counter as performance data after them, one label a line.
TEST(ReportTest, ManyUnitsGetAShortFirstLineAndALineEach) {
  Check check;
  check.threshold = 3;
  for (int i = 0; i < 200; i++) {
    // Counting from 1000 keeps the numbers four digits long, so order by name is also order by
    // number.
    std::string unit = "unit-" + std::to_string(1000 + i) + ".service";
    // Units 7, 57, 107 and 157 fail, which makes the "4 of 200" expected below.
    check.statuses[unit] = i % 50 == 7 ? "failed" : "active";
    check.counters[unit] = i % 50 == 7 ? -1 : i == 9 ? 2 : 0;
    // Must come after the assignment above, which has just set unit 9 active. Its counter of 2
    // keeps it below the threshold and out of the 4.
    if (i == 9) check.statuses[unit] = "failed";
  }
  check.declared = {"unit-1057.service"};
  Report r = Reported(check);
  EXPECT_EQ(r.status, kCritical);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.line.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.line.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 5u) << r.line;
  // Unit 1057 leads the list although 1007 sorts before it, because declared units are named
  // first.
  EXPECT_EQ(lines[0],
            "VALMOND CRITICAL - 4 of 200 units not running: unit-1057.service, unit-1007.service, "
            "unit-1107.service, unit-1157.service - 1 failing below the threshold")
      << r.line;
  EXPECT_EQ(lines[1], "declared failed: unit-1057.service");
  EXPECT_EQ(lines[2], "not active: unit-1007.service (failed)");
  EXPECT_EQ(lines[5], "failing below the threshold: unit-1009.service | 'unit-1000.service'=0;;3");
  // The six are the summary, one declared unit, three not active, and the one below the threshold,
  // which also carries the first counter. The other 199 counters take a line each.
  EXPECT_EQ(lines.size(), 6u + 199u);
  EXPECT_EQ(lines.back(), "'unit-1199.service'=0;;3");
  EXPECT_LT(lines[0].size(), 1000u);
}

// Comparing whole lines shows that nothing follows the text, not even the "|" that starts
// performance data.
TEST(ReportTest, UnknownHasNoPerformanceData) {
  EXPECT_EQ(NothingChecked("dbus: deadline exceeded").line,
            "VALMOND UNKNOWN - nothing checked: failed to list systemd units: dbus: deadline "
            "exceeded\n");
  EXPECT_EQ(NothingChecked("x").status, kUnknown);
  EXPECT_EQ(NoUnitNamed().status, kUnknown);
  EXPECT_EQ(Unknown("options rejected: x").line, "VALMOND UNKNOWN - options rejected: x\n");
}

}  // namespace
}  // namespace valmond::plugin
