/*
 * Compares the whole output of MetricsText with text assembled here, so a change in wording, order
 * or escaping fails a test. Head gives the metrics of the run and Series those of three fixed
 * units; an expectation joins the two. The rows under test come either from RowsOf on a made-up
 * Check or from StoredRows on a map of counters.
 */
#include "cmd/valmond-textfile/metrics.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/valmond/check.h"

namespace valmond::plugin {
namespace {

const std::string kHead =
    "# HELP valmond_units_listed Whether the last run could list systemd's units.\n"
    "# TYPE valmond_units_listed gauge\n"
    "valmond_units_listed %L\n"
    "# HELP valmond_exit_status The exit status of the last run (1: a unit was declared "
    "failed).\n"
    "# TYPE valmond_exit_status gauge\n"
    "valmond_exit_status %S\n"
    "# HELP valmond_state_file_ok Whether the last run read and stored its state file.\n"
    "# TYPE valmond_state_file_ok gauge\n"
    "valmond_state_file_ok %O\n";

std::string Head(char listed, char status, char ok) {
  // Each two-character placeholder gives way to one character, so only single-digit values can be
  // expected: Head('0', '2', '1') yields an exit status of 2.
  std::string head = kHead;
  head.replace(head.find("%L"), 2, 1, listed);
  head.replace(head.find("%S"), 2, 1, status);
  head.replace(head.find("%O"), 2, 1, ok);
  return head;
}

std::string Series(const std::string& a, const std::string& b, const std::string& c,
                   const std::string& problem_a, const std::string& problem_b,
                   const std::string& problem_c) {
  // The units stand in the order of their names, and the quote and backslash in the third name are
  // each escaped with a backslash inside the label.
  std::string text =
      "# HELP valmond_unit_consecutive_failures Failed probes in a row since the unit was last "
      "active (-1: not counted).\n"
      "# TYPE valmond_unit_consecutive_failures gauge\n"
      "valmond_unit_consecutive_failures{unit=\"db.service\"} " +
      a +
      "\n"
      "valmond_unit_consecutive_failures{unit=\"gone.service\"} " +
      b +
      "\n"
      "valmond_unit_consecutive_failures{unit=\"we\\\"b\\\\.service\"} " +
      c + "\n";
  std::string problems = "valmond_unit_%{unit=\"db.service\"} " + problem_a + "\n" +
                         "valmond_unit_%{unit=\"gone.service\"} " + problem_b + "\n" +
                         "valmond_unit_%{unit=\"we\\\"b\\\\.service\"} " + problem_c + "\n";
  // Both verdict metrics carry the same values, so one template serves them, with % for the end of
  // the metric name. The loop ends because neither name passed in contains a %.
  auto named = [&](const std::string& name) {
    std::string copy = problems;
    for (size_t at; (at = copy.find('%')) != std::string::npos;) copy.replace(at, 1, name);
    return copy;
  };
  return text +
         "# HELP valmond_unit_problem Whether the unit is not active and not below its failure "
         "threshold (stale where valmond_units_listed is 0).\n"
         "# TYPE valmond_unit_problem gauge\n" +
         named("problem") +
         "# HELP valmond_unit_declared_failed The same as valmond_unit_problem, under the name "
         "earlier releases' alerts read.\n"
         "# TYPE valmond_unit_declared_failed gauge\n" +
         named("declared_failed");
}

// db active, web declared in an earlier check, gone not listed (never
// seen active), threshold 3.
Check Found() {
  Check check;
  check.threshold = 3;
  check.statuses = {{"db.service", "active"}, {"gone.service", ""}, {"we\"b\\.service", "failed"}};
  // The tests expect a problem of 1 for both units at -1, although -1 is less than the threshold:
  // it means not counted, not a low count.
  check.counters = {{"db.service", 0}, {"gone.service", -1}, {"we\"b\\.service", -1}};
  return check;
}

TEST(MetricsTest, EachUnitsCounterAndVerdict) {
  EXPECT_EQ(MetricsText({true, 0, true, RowsOf(Found())}),
            Head('1', '0', '1') + Series("0", "-1", "-1", "0", "1", "1"));
}

// A store that failed hides no verdict: the counters are this check's.
TEST(MetricsTest, AFailedStoreKeepsEveryUnitsSeries) {
  EXPECT_EQ(MetricsText({true, 0, false, RowsOf(Found())}),
            Head('1', '0', '0') + Series("0", "-1", "-1", "0", "1", "1"));
}

// A listing that failed keeps the verdicts the last check stored, for the
// units that have a counter there; a unit never checked gets none.
TEST(MetricsTest, AFailedListingKeepsTheStoredVerdicts) {
  // The units are out of order and db.service comes twice, yet one sorted series per unit is
  // expected. With threshold 3, the count of 2 gives problem 0 and -1 gives 1; new.service has no
  // counter and is absent.
  std::vector<std::string> units = {"we\"b\\.service", "db.service", "gone.service", "new.service",
                                    "db.service"};
  auto rows =
      StoredRows(units, {{"db.service", 0}, {"gone.service", -1}, {"we\"b\\.service", 2}}, 3);
  EXPECT_EQ(MetricsText({false, 0, true, rows}),
            Head('0', '0', '1') + Series("0", "-1", "2", "0", "1", "0"));
  // Without rows even the HELP and TYPE lines of the unit metrics are left out.
  EXPECT_EQ(MetricsText({false, 2, true, {}}), Head('0', '2', '1'));
}

}  // namespace
}  // namespace valmond::plugin
