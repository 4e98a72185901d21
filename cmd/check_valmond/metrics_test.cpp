/*
 * Compares MetricsText's whole output with literal text, so the order of families, the help
 * wording and the escaping are all pinned. Head supplies the run-wide part for given values, and
 * Found supplies a check with per-unit data. A change to a help string in the code has to be made
 * here as well.
 */
#include "cmd/check_valmond/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cmd/check_valmond/report.h"

namespace valmond::plugin {
namespace {

// %L, %S and %O are plain markers that Head replaces, not printf formats.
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
  // Works on a copy, so kHead keeps its markers for the next call. Each replace puts one character
  // in place of a two-character marker, which limits every value to a single digit.
  std::string head = kHead;
  head.replace(head.find("%L"), 2, 1, listed);
  head.replace(head.find("%S"), 2, 1, status);
  head.replace(head.find("%O"), 2, 1, ok);
  return head;
}

// One healthy unit, and one declared whose name holds a quote and a backslash to exercise the
// escaping. gone.service is held but has no status, so the expected text has no line for it.
Check Found() {
  return Check{3,
               {{"db.service", "active"}, {"we\"b\\.service", "failed"}},
               {{"db.service", 0}, {"we\"b\\.service", -1}},
               {},
               {{"we\"b\\.service", 1'800'000'000}, {"gone.service", 1}},
               1'800'000'060,
               std::nullopt};
}

TEST(MetricsTest, EachUnitsCounterAndWhetherItsDeclarationHolds) {
  // The declared unit shows -1 as its counter and 1 as declared: the counter alone would not tell
  // it from a unit that is not counted.
  EXPECT_EQ(MetricsText({true, 0, true, true, Found()}),
            Head('1', '0', '1') +
                "# HELP valmond_unit_consecutive_failures Failed probes in a row since the unit "
                "was last active (-1: not counted).\n"
                "# TYPE valmond_unit_consecutive_failures gauge\n"
                "valmond_unit_consecutive_failures{unit=\"db.service\"} 0\n"
                "valmond_unit_consecutive_failures{unit=\"we\\\"b\\\\.service\"} -1\n"
                "# HELP valmond_unit_declared_failed Whether the unit was declared failed and "
                "not seen active since.\n"
                "# TYPE valmond_unit_declared_failed gauge\n"
                "valmond_unit_declared_failed{unit=\"db.service\"} 0\n"
                "valmond_unit_declared_failed{unit=\"we\\\"b\\\\.service\"} 1\n");
}

// Counters that are not this run's are not exported: those series go stale.
TEST(MetricsTest, NoUnitSeriesWithoutAListingAndAStore) {
  EXPECT_EQ(MetricsText({false, 0, true, true, std::nullopt}), Head('0', '0', '1'));
  EXPECT_EQ(MetricsText({false, 2, true, true, std::nullopt}), Head('0', '2', '1'));
  // A Check is present here, so it is the failed store alone that holds the unit series back.
  EXPECT_EQ(MetricsText({true, 0, false, false, Found()}), Head('1', '0', '0'));
}

}  // namespace
}  // namespace valmond::plugin
