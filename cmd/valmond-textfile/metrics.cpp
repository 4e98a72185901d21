/*
 * Turns a check, or the counters stored by an earlier one, into unit rows, and writes them as
 * Prometheus gauges. RowsOf and StoredRows settle the verdict in each row, so MetricsText formats
 * without judging anything.
 */
#include "cmd/valmond-textfile/metrics.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/valmond/check.h"
#include "cmd/valmond/verdict.h"

namespace valmond::plugin {
namespace {

// Must come just before the samples of its metric. The help text goes out unescaped, so it may
// hold no backslash or line feed.
void Gauge(std::string_view name, std::string_view help, std::string* out) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" gauge\n");
}

// Escapes what would end or break a quoted label value. Going through the input once keeps the
// added backslashes from being escaped again.
std::string Label(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void Sample(std::string_view name, std::string_view unit, int64_t value, std::string* out) {
  out->append(name).append("{unit=\"").append(Label(unit)).append("\"} ");
  out->append(std::to_string(value)).append("\n");
}

}  // namespace

std::vector<UnitRow> RowsOf(const Check& check) {
  std::vector<UnitRow> rows;
  for (const auto& [unit, status] : check.statuses) {
    auto found = check.counters.find(unit);
    // Stays empty for a unit without a counter, so Judge can tell that from a counter of 0.
    std::optional<int64_t> counter;
    if (found != check.counters.end()) counter = found->second;
    rows.push_back({unit, counter, Judge(status, counter, check.threshold) == Verdict::kProblem});
  }
  return rows;
}

std::vector<UnitRow> StoredRows(const std::vector<std::string>& units,
                                const std::map<std::string, int64_t>& counters,
                                uint64_t threshold) {
  std::vector<UnitRow> rows;
  // Holds views into `units`, which outlives it. For units b, a, b with counters for both, the
  // second b is skipped and the sort below gives a, b.
  std::set<std::string_view> seen;
  for (const std::string& unit : units) {
    auto found = counters.find(unit);
    if (found == counters.end() || !seen.insert(unit).second) continue;
    // There is no status to go by here, so the stored counter and the threshold decide alone.
    rows.push_back(
        {unit, found->second, JudgeStored(found->second, threshold) == Verdict::kProblem});
  }
  std::ranges::sort(rows, {}, &UnitRow::unit);
  return rows;
}

std::string MetricsText(const Metrics& m) {
  std::string out;
  Gauge("valmond_units_listed", "Whether the last run could list systemd's units.", &out);
  out += "valmond_units_listed " + std::to_string(int(m.listed)) + "\n";
  Gauge("valmond_exit_status", "The exit status of the last run (1: a unit was declared failed).",
        &out);
  out += "valmond_exit_status " + std::to_string(m.exit_status) + "\n";
  Gauge("valmond_state_file_ok", "Whether the last run read and stored its state file.", &out);
  out += "valmond_state_file_ok " + std::to_string(int(m.state_file_ok)) + "\n";
  // Without rows the per-unit gauges are left out whole, headers included.
  if (m.units.empty()) return out;
  Gauge("valmond_unit_consecutive_failures",
        "Failed probes in a row since the unit was last active (-1: not counted).", &out);
  // One loop for each gauge, not one over the units, because the format wants the samples of a
  // metric together.
  for (const UnitRow& row : m.units) {
    Sample("valmond_unit_consecutive_failures", row.unit, row.counter.value_or(-1), &out);
  }
  Gauge("valmond_unit_problem",
        "Whether the unit is not active and not below its failure threshold (stale where "
        "valmond_units_listed is 0).",
        &out);
  for (const UnitRow& row : m.units) Sample("valmond_unit_problem", row.unit, row.problem, &out);
  Gauge("valmond_unit_declared_failed",
        "The same as valmond_unit_problem, under the name earlier releases' alerts read.", &out);
  for (const UnitRow& row : m.units) {
    Sample("valmond_unit_declared_failed", row.unit, row.problem, &out);
  }
  return out;
}

}  // namespace valmond::plugin
