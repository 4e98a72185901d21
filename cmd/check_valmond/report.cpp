/*
 * Turns the findings of one check into a status and a single printable line. Reported builds the
 * performance data first, then settles on the first case that applies: a unit still declared
 * failed, then a state file failure, then OK, where units that are failing but not declared are
 * named in the text. Each outcome goes through Line, which adds the prefix and the line feed;
 * NothingChecked and Unknown pass it no performance data.
 */
#include "cmd/check_valmond/report.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace valmond::plugin {
namespace {

constexpr int64_t kMinutesPerHour = 60;
constexpr int64_t kMinutesPerDay = 24 * kMinutesPerHour;

// "3 min", "2 h 5 min", "4 d": how long a declaration has held.
std::string Age(int64_t seconds) {
  // A declaration time ahead of now, as after a clock set back, counts as age 0. Part minutes are
  // dropped: 845 s gives 14.
  int64_t minutes = std::max<int64_t>(seconds, 0) / 60;
  if (minutes < 1) return "under a minute";
  if (minutes < kMinutesPerHour) return std::to_string(minutes) + " min";
  // Hours run up to two days: 2879 min reads "47 h 59 min", 2880 min reads "2 d".
  if (minutes < 2 * kMinutesPerDay) {
    return std::to_string(minutes / kMinutesPerHour) + " h " +
           std::to_string(minutes % kMinutesPerHour) + " min";
  }
  return std::to_string(minutes / kMinutesPerDay) + " d";
}

// 'unit'=counter;;threshold for each unit asked for, as monitoring plugins
// give performance data (a quote in a name doubled).
std::string PerformanceData(const Check& check) {
  std::string data;
  for (const auto& [unit, status] : check.statuses) {
    std::string label;
    for (char c : unit) label += c == '\'' ? "''" : std::string(1, c);
    // A unit without a counter is shown as -1, the same as one whose counter is -1.
    auto counter = check.counters.find(unit);
    data += " '" + label +
            "'=" + std::to_string(counter == check.counters.end() ? -1 : counter->second) + ";;";
    // A threshold of 0 leaves the last field empty, as in 'a'=4;; with nothing after it.
    if (check.threshold != 0) data += std::to_string(check.threshold);
  }
  return data.empty() ? "" : " |" + data;
}

Report Line(Status status, const std::string& text, const std::string& data = "") {
  // Indexed by the Status value, so the order must follow the enum.
  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  return {status, std::string("VALMOND ") + kNames[status] + " - " + text + data + "\n"};
}

// The units asked for that are declared: those of this check by name,
// those that still hold with how long.
std::vector<std::string> StillDeclared(const Check& check) {
  std::vector<std::string> named;
  for (const auto& [unit, status] : check.statuses) {
    auto since = check.held.find(unit);
    // Being in check.declared is not enough: a unit without an entry in check.held is not named.
    if (since == check.held.end()) continue;
    bool now =
        std::find(check.declared.begin(), check.declared.end(), unit) != check.declared.end();
    named.push_back(now ? unit : unit + " (declared " + Age(check.now - since->second) + " ago)");
  }
  return named;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : separator) + part;
  return joined;
}

}  // namespace

Report Reported(const Check& check) {
  std::string data = PerformanceData(check);
  std::vector<std::string> declared = StillDeclared(check);
  if (!declared.empty()) return Line(kCritical, "declared failed: " + Joined(declared, ", "), data);
  if (check.state_failure) {
    return Line(kWarning, "units probed, but the state file failed: " + *check.state_failure, data);
  }
  std::vector<std::string> failing;
  for (const auto& [unit, counter] : check.counters) {
    // Leaves out counters of 0 and -1, and those of units not asked for.
    if (counter > 0 && check.statuses.contains(unit)) failing.push_back(unit);
  }
  std::string text = "no unit declared failed";
  if (!failing.empty()) text += "; failing below the threshold: " + Joined(failing, " ");
  return Line(kOk, text, data);
}

Report NothingChecked(const std::string& listing_error) {
  return Line(kUnknown, "nothing checked: failed to list systemd units: " + listing_error);
}

Report Unknown(const std::string& text) { return Line(kUnknown, text); }

}  // namespace valmond::plugin
