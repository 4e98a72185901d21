/*
 * Builds one run's metrics by appending to a single string. Gauge opens a family with its HELP and
 * TYPE lines and the samples follow directly, because the text format wants each family's lines in
 * one group; that is why the units are walked twice. The three run-wide gauges are written in
 * every case, the per-unit families only where the run has counters to show.
 */
#include "cmd/check_valmond/metrics.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/check_valmond/report.h"

namespace valmond::plugin {
namespace {

void Gauge(std::string_view name, std::string_view help, std::string* out) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" gauge\n");
}

// Escapes what would end or break a quoted label value, in one pass so that added backslashes are
// not escaped again: a"b\c becomes a\"b\\c.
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

std::string MetricsText(const Metrics& m) {
  std::string out;
  Gauge("valmond_units_listed", "Whether the last run could list systemd's units.", &out);
  out += "valmond_units_listed " + std::to_string(int(m.listed)) + "\n";
  Gauge("valmond_exit_status", "The exit status of the last run (1: a unit was declared failed).",
        &out);
  out += "valmond_exit_status " + std::to_string(m.exit_status) + "\n";
  Gauge("valmond_state_file_ok", "Whether the last run read and stored its state file.", &out);
  out += "valmond_state_file_ok " + std::to_string(int(m.state_file_ok)) + "\n";
  // Testing m.check also guards the dereference below.
  if (!m.listed || !m.stored || !m.check) return out;
  const Check& check = *m.check;
  Gauge("valmond_unit_consecutive_failures",
        "Failed probes in a row since the unit was last active (-1: not counted).", &out);
  for (const auto& [unit, status] : check.statuses) {
    auto counter = check.counters.find(unit);
    // A unit that was probed but has no counter is shown as -1, the same as one not counted.
    Sample("valmond_unit_consecutive_failures", unit,
           counter == check.counters.end() ? -1 : counter->second, &out);
  }
  Gauge("valmond_unit_declared_failed",
        "Whether the unit was declared failed and not seen active since.", &out);
  // Walks the units probed, not those held, so a declaration kept for a unit no longer asked for
  // gives no series.
  for (const auto& [unit, status] : check.statuses) {
    Sample("valmond_unit_declared_failed", unit, check.held.contains(unit) ? 1 : 0, &out);
  }
  return out;
}

}  // namespace valmond::plugin
