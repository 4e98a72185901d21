#include "cmd/check_valmond/report.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/check_valmond/check.h"
#include "cmd/check_valmond/verdict.h"

namespace valmond::plugin {
namespace {

std::optional<int64_t> CounterOf(const Check& check, const std::string& unit) {
  auto counter = check.counters.find(unit);
  if (counter == check.counters.end()) return std::nullopt;
  return counter->second;
}

// 'unit'=counter;;threshold for each unit asked for, as monitoring plugins
// give performance data (a quote in a name doubled).
std::string PerformanceData(const Check& check) {
  std::string data;
  for (const auto& [unit, status] : check.statuses) {
    std::string label;
    for (char c : unit) label += c == '\'' ? "''" : std::string(1, c);
    data += " '" + label + "'=" + std::to_string(CounterOf(check, unit).value_or(-1)) + ";;";
    if (check.threshold != 0) data += std::to_string(check.threshold);
  }
  return data.empty() ? "" : " |" + data;
}

Report Line(Status status, const std::string& text, const std::string& data = "") {
  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  return {status, std::string("VALMOND ") + kNames[status] + " - " + text + data + "\n"};
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : separator) + part;
  return joined;
}

// The units asked for, sorted by what the check can say of each.
struct Findings {
  std::vector<std::string> declared;    // problems declared failed in this check
  std::vector<std::string> not_listed;  // problems systemd lists no unit for
  std::vector<std::string> inactive;    // other problems, with their state
  std::vector<std::string> failing;     // below the threshold

  bool problems() const { return !declared.empty() || !not_listed.empty() || !inactive.empty(); }
};

Findings Find(const Check& check) {
  Findings found;
  for (const auto& [unit, status] : check.statuses) {
    switch (Judge(status, CounterOf(check, unit), check.threshold)) {
      case Verdict::kActive:
        break;
      case Verdict::kFailingBelowThreshold:
        found.failing.push_back(unit);
        break;
      case Verdict::kProblem:
        if (std::ranges::find(check.declared, unit) != check.declared.end()) {
          found.declared.push_back(unit);
        } else if (status.empty()) {
          found.not_listed.push_back(unit);
        } else {
          found.inactive.push_back(unit);
          found.inactive.back().append(" (").append(status).append(")");
        }
        break;
    }
  }
  return found;
}

std::string Problems(const Findings& found) {
  std::vector<std::string> parts;
  if (!found.declared.empty()) parts.push_back("declared failed: " + Joined(found.declared, ", "));
  if (!found.inactive.empty()) parts.push_back("not active: " + Joined(found.inactive, ", "));
  if (!found.not_listed.empty()) {
    parts.push_back("not listed by systemd: " + Joined(found.not_listed, ", "));
  }
  return Joined(parts, " - ");
}

}  // namespace

Report Reported(const Check& check) {
  std::string data = PerformanceData(check);
  Findings found = Find(check);
  std::optional<std::string> state_failure = check.state.FirstFailure();
  std::string failing;
  if (!found.failing.empty())
    failing = " - failing below the threshold: " + Joined(found.failing, " ");
  if (found.problems()) {
    std::string text = Problems(found);
    if (state_failure) text += " - and the state file failed: " + *state_failure;
    return Line(kCritical, text + failing, data);
  }
  if (state_failure) {
    return Line(kWarning, "units probed, but the state file failed: " + *state_failure + failing,
                data);
  }
  return Line(kOk, "no unit declared failed" + failing, data);
}

Report NothingChecked(const std::string& listing_error) {
  return Line(kUnknown, "nothing checked: failed to list systemd units: " + listing_error);
}

Report NoUnitNamed() {
  return Line(kUnknown, "nothing checked: no unit named (give them with --units=a.service,...)");
}

Report Unknown(const std::string& text) { return Line(kUnknown, text); }

}  // namespace valmond::plugin
