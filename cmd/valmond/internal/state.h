// The per-unit failure counters and the file that keeps them between runs.
//
// Counter values: -1 the unit is not being counted (not seen active since
// the counter was made or since it was last declared failed); 0 active at
// the last probe; n > 0 failed at the last n probes after having been active.
// A unit without an entry counts as -1. Entries are never removed.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/valmond/internal/safe_write.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/path.h"

namespace valmond::internal {

struct State {
  // Ordered by the names' bytes, which is the order of the file.
  std::map<std::string, int64_t> Units;
};

// Where this subsystem logs; discarding until the entry point installs the
// command's logger.
inline logging::Logger Logger;

State newState();

// The state file's path, walked once (sys::ResolvePath, under the trust
// rule) before anything is done there: the lock, the load and the store all
// act on the directory this walk ended on, so nothing renamed or planted on
// the way meanwhile can redirect one of them.
struct StatePath {
  std::string text;  // as given; records name it so
  std::expected<sys::ResolvedPath, sys::ResolveFailure> walked;
};

StatePath FindStateFile(const std::string& path);

// What went wrong with the state file, as its record logs it: the record's
// message and its error's text. Programs built on the probe decide from
// these values, never from the records.
struct StateFailure {
  std::string message;  // "failed to load state"
  std::string error;    // "open /x/state.json: permission denied"
  // The load found no file there: a first run, not a fault of the file.
  bool no_file = false;
};

// A load before it is logged: the counters read, and the failure, if any,
// where the file could not be used.
struct LoadedState {
  State state;
  std::optional<StateFailure> failure;
};

// Reads the state file, logging nothing: a missing or unreadable file gives
// an empty State and the failure. A path the trust rule refuses is not read.
// Where `prepared` holds the file open already, it is read from there.
LoadedState ReadStateFrom(const StatePath& path, const PreparedWrite& prepared = PreparedWrite());

// Logs a load's failure, if any.
void ReportLoad(const LoadedState& loaded);

// Reads the state file. Never fails: any failure is logged and gives an
// empty State.
State LoadStateFrom(const StatePath& path);
State LoadStateFrom(const std::string& path);

// Writes `state` to the state file, creating missing directories (mode 0700)
// where the trust rule allows. The old file is replaced whole, so a reader
// or a crash sees the old content or the new, never a part. Each failure is
// logged and returned, in the order it happened; none where it was stored.
// `prepared`, where given, is the store readied ahead (PrepareStore); it
// keeps the descriptors the store used until it goes.
std::vector<StateFailure> StoreTo(const State& state, const StatePath& path,
                                  PreparedWrite* prepared = nullptr);
std::vector<StateFailure> StoreTo(const State& state, const std::string& path);

// The store readied ahead, while the run waits for its listing: decided and
// its new file made, unnamed, with nothing changed or logged (PrepareWrite).
// A path whose walk failed readies nothing.
PreparedWrite PrepareStore(const StatePath& path);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_H_
