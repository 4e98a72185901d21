#include "cmd/check_valmond/report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/check.h"
#include "cmd/valmond/verdict.h"

namespace valmond::plugin {
namespace {

// NRPE's version 2 packets carry 1,024 bytes of output: a line shorter
// than that reaches every engine whole.
constexpr size_t kShortOutput = 1000;
// The long form's first line names units up to about this length.
constexpr size_t kShortSummary = 200;

std::optional<int64_t> CounterOf(const Check& check, const std::string& unit) {
  auto counter = check.counters.find(unit);
  if (counter == check.counters.end()) return std::nullopt;
  return counter->second;
}

// 'unit'=counter;;threshold for each unit asked for, as monitoring plugins
// give performance data (a quote in a name doubled).
std::vector<std::string> PerformanceData(const Check& check) {
  std::vector<std::string> labels;
  for (const auto& [unit, status] : check.statuses) {
    std::string label = "'";
    for (char c : unit) label += c == '\'' ? "''" : std::string(1, c);
    label += "'=" + std::to_string(CounterOf(check, unit).value_or(-1)) + ";;";
    if (check.threshold != 0) label += std::to_string(check.threshold);
    labels.push_back(std::move(label));
  }
  return labels;
}

std::string StatusLine(Status status, const std::string& text) {
  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  return std::string("VALMOND ") + kNames[status] + " - " + text;
}

Report Line(Status status, const std::string& text) {
  return {status, StatusLine(status, text) + "\n"};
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

// The findings that name units, each with what it says of them.
struct Group {
  std::string_view label;
  const std::vector<std::string>* units;
};

std::vector<Group> Groups(const Findings& found) {
  return {{"declared failed", &found.declared},
          {"not active", &found.inactive},
          {"not listed by systemd", &found.not_listed}};
}

// What a check says, before it is laid out on one line or on several.
struct Said {
  Status status = kOk;
  std::vector<std::string> parts;  // the one-line text, joined by " - "
  std::vector<std::string> lines;  // the long form's: one for each unit named
  std::string brief;               // the long form's first line
};

// "3 of 200 units not running: a, b, c": as many names as fit a short line.
std::string NotRunning(const std::vector<std::string>& names, size_t asked) {
  std::string brief =
      std::to_string(names.size()) + " of " + std::to_string(asked) + " units not running: ";
  size_t shown = 0;
  for (; shown < names.size() && brief.size() + names[shown].size() < kShortSummary; shown++) {
    brief += (shown == 0 ? "" : ", ") + names[shown];
  }
  if (shown < names.size()) brief += " and " + std::to_string(names.size() - shown) + " more";
  return brief;
}

Said Say(const Check& check) {
  Findings found = Find(check);
  std::optional<std::string> state_failure = check.state.FirstFailure();
  Said said;
  std::vector<std::string> names;  // of the problems
  for (const Group& group : Groups(found)) {
    if (group.units->empty()) continue;
    said.parts.push_back(std::string(group.label) + ": " + Joined(*group.units, ", "));
    for (const std::string& unit : *group.units) {
      said.lines.push_back(std::string(group.label) + ": " + unit);
      names.push_back(unit.substr(0, unit.find(" (")));  // without its state
    }
  }
  if (!names.empty()) {
    said.status = kCritical;
    said.brief = NotRunning(names, check.statuses.size());
    if (state_failure) said.parts.push_back("and the state file failed: " + *state_failure);
  } else if (state_failure) {
    said.status = kWarning;
    said.brief = "units probed, but the state file failed";
    said.parts.push_back(said.brief + ": " + *state_failure);
  } else {
    said.brief = "no unit declared failed";
    said.parts.push_back(said.brief);
  }
  if (state_failure) said.lines.push_back("the state file failed: " + *state_failure);
  if (!found.failing.empty()) {
    said.parts.push_back("failing below the threshold: " + Joined(found.failing, " "));
    for (const std::string& unit : found.failing) {
      said.lines.push_back("failing below the threshold: " + unit);
    }
    said.brief += " - " + std::to_string(found.failing.size()) + " failing below the threshold";
  }
  return said;
}

}  // namespace

Report Reported(const Check& check) {
  Said said = Say(check);
  std::vector<std::string> data = PerformanceData(check);
  std::string line = StatusLine(said.status, Joined(said.parts, " - "));
  if (!data.empty()) line += " | " + Joined(data, " ");
  if (line.size() < kShortOutput) return {said.status, line + "\n"};
  // Too long for one line that every agent passes whole: a short first
  // line, a line for each unit it names, and the performance data last,
  // one label a line after the first, as the plugin guidelines allow.
  std::vector<std::string> lines = {StatusLine(said.status, said.brief)};
  lines.insert(lines.end(), said.lines.begin(), said.lines.end());
  std::string text = Joined(lines, "\n");
  for (size_t i = 0; i < data.size(); i++) text += (i == 0 ? " | " : "\n") + data[i];
  return {said.status, text + "\n"};
}

Report NothingChecked(const std::string& listing_error) {
  return Line(kUnknown, "nothing checked: failed to list systemd units: " + listing_error);
}

Report NoUnitNamed() {
  return Line(kUnknown, "nothing checked: no unit named (give them with --units=a.service,...)");
}

Report Unknown(const std::string& text) { return Line(kUnknown, text); }

}  // namespace valmond::plugin
