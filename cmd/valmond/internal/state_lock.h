// What keeps runs over one state file from interleaving: each run holds the
// lock from loading the counters to storing them, so no run's update is
// lost, and only a run that holds it clears what killed runs left behind
// (SweepDeadTemporaries, pkg/sys/side_files.h).
// The lock file and the temporaries are named as pkg/sys/side_files.h says.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {

inline constexpr std::chrono::milliseconds kStateLockTimeout = std::chrono::seconds(10);

// An exclusive advisory lock (flock) on the lock file beside the state file.
// Released when the StateLock goes away, or by the kernel when the process
// ends however it ends.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(sys::UniqueFd file) : file_(std::move(file)) {}
  // A run going on without the lock, for the reason `failure` (logged).
  explicit StateLock(StateFailure failure) : failure_(std::move(failure)) {}

  bool held() const { return file_.valid(); }
  // Why a run that should hold the lock does not: nullopt where it holds
  // it, or where its path gets no lock at all.
  const std::optional<StateFailure>& failure() const { return failure_; }

 private:
  sys::UniqueFd file_;
  std::optional<StateFailure> failure_;
};

// Locks the state file at `path` (where its walk ended), waiting at most
// `timeout`.
//
// The lock file belongs to the state file's owner (or to whoever a new
// state file would belong to), mode 0600, so that a root run leaves one
// that user's runs can open, and nobody else can hold it. It is opened for
// writing, so that flock also holds where it is emulated with POSIX locks
// (NFS). A lock file that is not so, or that the trust rule refuses (a
// directory, FIFO, hard link, another user's file), is never given another
// owner or mode: it is replaced by a fresh one where the run may remove it;
// a directory that is not empty is renamed aside. A run that cannot give
// the lock its owner makes and takes its own.
//
// Where the state file's owner may not make a file beside it (an agent's
// own file in a directory only root may write), the state file itself is
// the lock, for every run over it, root's included, so that all of them
// take the same lock from the first run on; the store then rewrites it in
// place, so its inode stays. So too where the run may not make a file
// beside its own state file for any other reason.
//
// A path that cannot be used (the walk failed or was refused, it ends in
// "/", it names anything but a regular file, or no file yet where the run
// may not make one) gets no lock and no lock file, silently: loading and
// storing report it. Otherwise a run that goes on without the lock (none
// can be made or opened, no locks on this file system, the wait ran out)
// logs "failed to lock state file" with the reason.
StateLock LockState(const StatePath& path, std::chrono::milliseconds timeout = kStateLockTimeout);
StateLock LockState(const std::string& path, std::chrono::milliseconds timeout = kStateLockTimeout);

// Takes the lock only where that needs neither a wait nor a change to any
// file: the lock file is there, taken by the trust rule, with the owner and
// mode LockState gives it, and no run holds it. Logs nothing. Where it holds
// nothing, LockState does the rest.
StateLock TryLockStateAsItIs(const StatePath& path);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
