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

// Locks the state file at `path` (the file a link there leads to, by the
// rule of sys::ResolvePath), waiting at most `timeout`, then removes the
// temporary files of dead runs beside it: regular files of the TemporaryName
// form, owned by this run's user or the state file's owner, untouched for
// kDeadTemporaryAge.
//
// Only the state file's owner, this run's user and root can hold the lock
// file: one that belongs to anyone else, or is not a regular file, was
// planted. It is replaced where the run may remove it; elsewhere the run
// logs "failed to lock state file" and goes on alone. When the wait runs out
// the run logs the same and goes on alone. A directory that does not exist
// yet, or where no lock file can be made (read-only, not writable for this
// user), gives an unheld lock silently: loading and storing report what is
// wrong with it.
StateLock LockState(const std::string& path, std::chrono::milliseconds timeout = kStateLockTimeout);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_STATE_LOCK_H_
