// One run's use of its state file: found, locked and loaded, then stored.
//
// The first half needs nothing from systemd, so a run does it while the
// manager builds its reply (ReadAhead), where that needs neither a wait nor
// a change to any file. Nothing is logged or changed ahead, so a run whose
// listing fails leaves no trace of having looked; Load then takes what was
// read ahead, or does the whole first half itself.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_FILE_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_FILE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/safe_write.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_lock.h"

namespace valmond::internal {

// What became of the state file in one run, each failure as its record
// logged it.
struct StateOutcome {
  std::optional<StateFailure> lock;  // the run went on without the lock
  std::optional<StateFailure> load;  // the counters started afresh (no_file: a first run)
  std::vector<StateFailure> store;   // the counters were not stored
  bool stored() const { return store.empty(); }
  // The first failure of the file itself (a first run's missing file is
  // none), as "message: error"; nullopt where it was read and stored.
  std::optional<std::string> FirstFailure() const;
};

class StateFile {
 public:
  explicit StateFile(std::string path) : text_(std::move(path)) {}

  // Finds the file, and where the lock can be had at once and as it is,
  // takes it, reads the counters and readies the store. Never fails: what
  // it cannot do is left to Load and Store.
  void ReadAhead();

  // The counters, under the lock (LockState, LoadStateFrom): those read
  // ahead, their records logged now, or read now.
  State Load();

  // Writes `state` back (StoreTo), going on from the store readied ahead;
  // the lock is held until the StateFile goes.
  void Store(const State& state);

  // What Load and Store met.
  const StateOutcome& outcome() const { return outcome_; }

  // The path, walked once.
  const StatePath& Path();

 private:
  std::string text_;
  std::optional<StatePath> path_;
  StateLock lock_;
  std::optional<LoadedState> read_ahead_;  // only while lock_ is held
  PreparedWrite store_ahead_;              // likewise
  StateOutcome outcome_;
};

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_FILE_H_
