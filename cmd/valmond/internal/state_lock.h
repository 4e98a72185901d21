// Keeps runs over one state file from interleaving: each run holds the lock
// from loading the counters to storing them, so no run's update is lost.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_

#include <chrono>
#include <string>

#include "pkg/sys/unique_fd.h"

namespace valmond::internal {

inline constexpr std::chrono::milliseconds kStateLockTimeout = std::chrono::seconds(10);

// An exclusive advisory lock (flock) on the directory that holds the state
// file: the directory outlives every replacement of the file, and locking it
// creates nothing. Released when the StateLock goes away, or by the kernel
// when the process ends however it ends.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(sys::UniqueFd dir) : dir_(std::move(dir)) {}

 private:
  sys::UniqueFd dir_;
};

// Locks the directory of the state file at `path` (of the file a link at it
// leads to), waiting at most `timeout`. When the wait runs out, logs "failed
// to lock state file" and returns an unheld lock: the run goes on as it would
// alone. A directory that does not exist yet or cannot be opened gives an
// unheld lock silently; loading and storing report what is wrong with it.
StateLock LockState(const std::string& path, std::chrono::milliseconds timeout = kStateLockTimeout);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
