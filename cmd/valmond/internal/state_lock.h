// The files valmond keeps beside a state file, and what keeps runs over one
// state file from interleaving: each run holds the lock from loading the
// counters to storing them, so no run's update is lost, and only a run that
// holds it clears what killed runs left behind.
//
// Beside "state.json" live ".state.json.valmond-lock" (the lock, mode 0600,
// kept from run to run) and, for the moment of a store,
// ".state.json.valmond-tmp-" and 12 random letters and digits (the new file
// before it is renamed over the old). A name too long for the file system
// to hold these is shortened, and a hash of it added.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
#define VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {

inline constexpr std::chrono::milliseconds kStateLockTimeout = std::chrono::seconds(10);

// A temporary file this old cannot belong to a live run, whose store takes
// milliseconds: only then is it removed.
inline constexpr std::chrono::seconds kDeadTemporaryAge = std::chrono::minutes(10);

// The lock file's name for the state file `name`.
std::string LockFileName(std::string_view name);

// A fresh temporary file name for the state file `name`.
std::string TemporaryName(std::string_view name);

// Whether `candidate` has the form of TemporaryName(name): nothing a person
// would name a file.
bool IsTemporaryName(std::string_view candidate, std::string_view name);

// An exclusive advisory lock (flock) on the lock file beside the state file.
// Released when the StateLock goes away, or by the kernel when the process
// ends however it ends.
class StateLock {
 public:
  StateLock() = default;
  explicit StateLock(sys::UniqueFd file) : file_(std::move(file)) {}

  bool held() const { return file_.valid(); }

 private:
  sys::UniqueFd file_;
};

// Locks the state file at `path` (where its walk ended), waiting at most
// `timeout`, then removes the temporary files of dead runs beside it:
// regular files of the TemporaryName form, owned by this run's user or the
// state file's owner, untouched for kDeadTemporaryAge.
//
// The lock file belongs to the state file's owner (or to whoever a new
// state file would belong to), mode 0600, so that a root run leaves one
// that user's runs can open. What the trust rule refuses at its name (a
// directory, FIFO, hard link, another user's file), or a lock file this run
// cannot open, is removed and made anew where the run may remove it; a
// directory that is not empty is renamed aside.
//
// A path that cannot be used (the walk failed or was refused, it ends in
// "/", it names anything but a regular file, or no file yet where the run
// may not make one) gets no lock and no lock file, silently: loading and
// storing report it. Otherwise a run that goes on without the lock (none
// can be made or opened, no locks on this file system, the wait ran out)
// logs "failed to lock state file" with the reason.
StateLock LockState(const StatePath& path, std::chrono::milliseconds timeout = kStateLockTimeout);
StateLock LockState(const std::string& path, std::chrono::milliseconds timeout = kStateLockTimeout);

// A lock taken without changing anything, and the dead temporaries found
// beside the state file, not yet removed.
struct QuietLock {
  StateLock lock;
  std::vector<std::string> dead_temporaries;
};

// Takes the lock only where that needs neither a wait nor a change to any
// file: the lock file is there, taken by the trust rule, with the owner and
// mode LockState gives it, and no run holds it. Logs nothing. Where it holds
// nothing, LockState does the rest.
QuietLock TryLockStateAsItIs(const StatePath& path);

// Removes the dead temporaries TryLockStateAsItIs found.
void RemoveDeadTemporaries(const StatePath& path, const std::vector<std::string>& names);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
