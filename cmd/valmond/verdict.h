// The one rule that decides what every engine shows for a unit: the status
// check_valmond reports (and so Nagios, Icinga, NRPE, the Zabbix agent,
// monit and node-problem-detector's mapping of it), and the
// valmond_unit_problem series valmond-textfile exports for Prometheus.
//
// A unit that is not active and not below its threshold is a problem,
// however its counter came to be:
//
// | the unit in this check's listing, and its counter after the count | verdict  |
// |--------------------------------------------------------------------|----------|
// | active                                                             | OK       |
// | not active, counter 1 .. threshold - 1 (failing, not yet declared) | OK, and  |
// |                                                                    | named    |
// | not active, counter -1: declared failed (by this check or by any   | PROBLEM  |
// |   earlier run over the file, valmond's timer included), or never   |          |
// |   seen active since its counter began, or not listed by systemd    |          |
// | not active, counter at or past the threshold (a threshold of 0, or | PROBLEM  |
// |   a counter left by a higher one)                                  |          |
//
// Where the units could not be listed, the counters the last check stored
// give that check's verdict (a counter of 0 was an active unit): a failure
// to look is never a recovery. Nothing kept beside the counters takes part.
#ifndef VALMOND_CMD_VALMOND_VERDICT_H_
#define VALMOND_CMD_VALMOND_VERDICT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace valmond::plugin {

enum class Verdict { kActive, kFailingBelowThreshold, kProblem };

// The verdict for a unit listed in `status` ("" where systemd does not list
// it) whose counter is now `counter` (nullopt: none).
Verdict Judge(std::string_view status, std::optional<int64_t> counter, uint64_t threshold);

// The verdict the last check stored: from its counter alone.
Verdict JudgeStored(std::optional<int64_t> counter, uint64_t threshold);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_VALMOND_VERDICT_H_
