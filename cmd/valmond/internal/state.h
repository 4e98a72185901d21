// The per-unit failure counters and the file that keeps them between runs.
//
// Counter values: -1 the unit is not being counted (not seen active since
// the counter was made or since it was last declared failed); 0 active at
// the last probe; n > 0 failed at the last n probes after having been active.
// A unit without an entry counts as -1. Entries are never removed.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_H_

#include <cstdint>
#include <map>
#include <string>

#include "pkg/logging/logging.h"

namespace valmond::internal {

struct State {
  // Ordered by the names' bytes, which is the order of the file.
  std::map<std::string, int64_t> Units;
};

// Where this subsystem logs; discarding until the entry point installs the
// command's logger.
inline logging::Logger Logger;

State newState();

// Reads the state file at `path`. Never fails: any failure is logged and
// gives an empty State.
State LoadStateFrom(const std::string& path);

// Writes `state` to `path`, creating missing directories (mode 0700). The old
// file is replaced whole, so a reader or a crash sees the old content or the
// new, never a part. Failures are logged.
void StoreTo(const State& state, const std::string& path);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_H_
