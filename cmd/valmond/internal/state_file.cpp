/*
 * Does the first half of a run early if the lock can be had at once, and otherwise in Load. A set
 * read_ahead_ tells Load that the lock is already held.
 */
#include "cmd/valmond/internal/state_file.h"

#include <new>
#include <utility>

#include "cmd/valmond/internal/safe_write.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_lock.h"

namespace valmond::internal {

void StateFile::ReadAhead() {
  // Memory running out here only leaves the work to Load.
  try {
    const StatePath& path = Path();
    QuietLock quiet = TryLockStateAsItIs(path);
    if (!quiet.lock.held()) return;
    read_ahead_ = ReadStateFrom(path);
    store_ahead_ = PrepareStore(path);
    dead_temporaries_ = std::move(quiet.dead_temporaries);
    // Taken last, after the steps that can run out of memory, so a throw leaves lock_ as it was.
    lock_ = std::move(quiet.lock);
  } catch (const std::bad_alloc&) {
    read_ahead_.reset();
    store_ahead_ = PreparedWrite();
  }
}

State StateFile::Load() {
  if (read_ahead_) {
    RemoveDeadTemporaries(Path(), dead_temporaries_);
    State state = ReportLoad(std::move(*read_ahead_));
    // Cleared so that a second Load reads the file anew.
    read_ahead_.reset();
    return state;
  }
  lock_ = LockState(Path());
  return LoadStateFrom(Path());
}

void StateFile::Store(const State& state) { StoreTo(state, Path(), std::move(store_ahead_)); }

const StatePath& StateFile::Path() {
  if (!path_) path_ = FindStateFile(text_);
  return *path_;
}

}  // namespace valmond::internal
