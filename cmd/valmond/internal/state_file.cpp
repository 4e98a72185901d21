/*
 * Does a run's locking and reading early when the lock is free, parking the results in members
 * that Load later logs and hands over; with nothing parked, Load does that work itself.
 */
#include "cmd/valmond/internal/state_file.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "cmd/valmond/internal/safe_write.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_lock.h"

namespace valmond::internal {

void StateFile::ReadAhead() {
  // Memory running out here only leaves the work to Load.
  try {
    const StatePath& path = Path();
    StateLock lock = TryLockStateAsItIs(path);
    if (!lock.held()) return;
    // Comes before the read, which uses the old file's descriptor where the prepared store holds
    // one.
    store_ahead_ = PrepareStore(path);
    read_ahead_ = ReadStateFrom(path, store_ahead_);
    lock_ = std::move(lock);
  } catch (const std::bad_alloc&) {
    read_ahead_.reset();
    store_ahead_ = PreparedWrite();
  }
}

std::optional<std::string> StateOutcome::FirstFailure() const {
  const StateFailure* first = nullptr;
  if (lock) {
    // A lock failure outranks the rest; a load with no_file set falls through, so a first run can
    // still report its store.
    first = &*lock;
  } else if (load && !load->no_file) {
    first = &*load;
  } else if (!store.empty()) {
    first = &store.front();
  }
  if (first == nullptr) return std::nullopt;
  return first->message + ": " + first->error;
}

State StateFile::Load() {
  if (!read_ahead_) {
    lock_ = LockState(Path());
    outcome_.lock = lock_.failure();
    read_ahead_ = ReadStateFrom(Path());
  }
  ReportLoad(*read_ahead_);
  outcome_.load = std::move(read_ahead_->failure);
  State state = std::move(read_ahead_->state);
  // Emptied so that another Load locks and reads again instead of returning moved-from counters.
  read_ahead_.reset();
  return state;
}

void StateFile::Store(const State& state) {
  outcome_.store = StoreTo(state, Path(), &store_ahead_);
}

const StatePath& StateFile::Path() {
  if (!path_) path_ = FindStateFile(text_);
  return *path_;
}

}  // namespace valmond::internal
