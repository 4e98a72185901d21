#include "cmd/valmond/internal/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "pkg/sys/file_status.h"
#include "pkg/sys/identity.h"
#include "pkg/sys/path.h"
#include "pkg/sys/rename.h"
#include "pkg/sys/side_files.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/trust.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kLockAttempts = 3;

void Pause(milliseconds length) {
  struct timespec ts {
    time_t(length.count() / 1000), long(length.count() % 1000) * 1'000'000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// This run's user and the state file's owner.
struct Owners {
  uid_t run;
  uid_t state = run;  // the run's user while there is no state file
};

// Where a path's lock goes: the walk's end, the lock file's name there and
// who it and the temporaries beside it belong to.
struct LockPlace {
  const sys::ResolvedPath* target;
  std::string name;
  Owners owners;
  // The lock's owner: the state file's (or whoever a new state file would
  // belong to), so that a root run leaves a lock that user's runs can open.
  uid_t lock_owner;
  // The state file is there and this run's user's: where no lock file can
  // be made beside it, it is the lock itself.
  bool state_is_own;
  // The state file's owner may not make a file beside it (the owner's own
  // file in a directory only root may write): the file is the lock for
  // every run over it, root's too, so that they all take the same one from
  // the first run on.
  bool file_is_lock;

  std::string Shown(const std::string& file) const { return sys::JoinPath(target->dir_text, file); }
};

// A lock file opened: `name` is the lock file's, or the state file's where
// that is the lock.
struct OpenedLock {
  sys::UniqueFd fd;
  std::string name;
  struct stat held;  // as it was opened
};

// Why the lock file `st` is not taken as it is: the trust rule refuses it,
// it has another owner than the lock's, or a mode that lets others open
// (and so hold) it. nullopt where it is taken. A run that cannot give the
// lock its owner takes its own.
std::optional<std::string> Unsettled(const LockPlace& place, const struct stat& st) {
  std::string shown = place.Shown(place.name);
  if (auto refusal = place.target->trust.Refuses(st, shown, sys::Component::kLock)) return refusal;
  bool own =
      st.st_uid == place.owners.run && !sys::MayGiveOwner(place.lock_owner, place.owners.run);
  if (st.st_uid != place.lock_owner && !own) {
    return shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
           std::to_string(place.lock_owner) + ", whose runs use it; remove it";
  }
  if ((st.st_mode & 07777) != 0600) {
    return shown + " has mode " + sys::ModeText(st.st_mode) + ", not 0600; remove it";
  }
  return std::nullopt;
}

// Makes the lock file `name` for `owner`. Only a file this run has just
// made is given an owner or a mode, so that nothing found at the name is
// ever handed to anyone.
std::expected<OpenedLock, int> MakeLockFile(int dir, const std::string& name, uid_t owner,
                                            uid_t run) {
  sys::UniqueFd made(::openat(
      dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!made.valid()) return std::unexpected(errno);
  struct stat st {};
  bool settled = sys::FileStatus(made.get(), &st) == 0 && (st.st_mode & 07777) == 0600;
  bool given =
      owner == run || !sys::MayGiveOwner(owner, run) || ::fchown(made.get(), owner, gid_t(-1)) == 0;
  // The umask or a default ACL narrowed or widened the mode.
  if (given && (settled || ::fchmod(made.get(), 0600) == 0)) {
    return OpenedLock{std::move(made), name, st};
  }
  int err = errno;
  ::unlinkat(dir, name.c_str(), 0);
  return std::unexpected(err);
}

// Takes away what stands at the lock's name, where this run may: a
// directory that is not empty is renamed aside, since it cannot be removed.
bool RemoveInTheWay(int dir, const std::string& name, const struct stat& st,
                    std::string_view state_name) {
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  std::string aside = sys::TemporaryName(state_name);
  return sys::RenameAt(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0;
}

// The state file as its own lock, where no lock file can be made beside it:
// opened for writing, so it must still be the regular file of the owner
// whose layout this is.
std::expected<OpenedLock, std::string> LockTheStateFile(const LockPlace& place) {
  const sys::ResolvedPath& target = *place.target;
  struct stat st {};
  auto fd = sys::OpenPlainFileAt(target.dir.get(), target.name, O_RDWR, 0, &st, target.Seen());
  if (!fd) return std::unexpected(sys::ErrnoText(fd.error()));
  if (!S_ISREG(st.st_mode) || st.st_uid != place.owners.state) {
    return std::unexpected(sys::ErrnoText(EACCES));
  }
  return OpenedLock{std::move(*fd), target.name, st};
}

// Opens the lock file as it stands, for writing, so that flock holds where
// it is emulated with whole-file POSIX locks (NFS), and takes it only where
// it is settled (Unsettled); `st` is then what was opened. Fails with the
// errno of the open, or with 0 for a file that is not settled.
std::expected<OpenedLock, int> OpenSettledLockFile(const LockPlace& place, struct stat& st) {
  auto fd = sys::OpenPlainFileAt(place.target->dir.get(), place.name, O_RDWR, 0, &st);
  if (!fd) return std::unexpected(fd.error());
  if (Unsettled(place, st)) return std::unexpected(0);
  return OpenedLock{std::move(*fd), place.name, st};
}

// Opens the lock file beside the state file. A missing one is made; one
// that is not settled is replaced by a fresh one, where the run may remove
// it. Where the run may not make a file there, its own state file is the
// lock. Returns the lock or the reason there is none.
std::expected<OpenedLock, std::string> OpenLockFile(const LockPlace& place) {
  if (place.file_is_lock) return LockTheStateFile(place);
  int dir = place.target->dir.get();
  const std::string& name = place.name;
  std::string reason = "kept being replaced";
  for (int attempt = 0; attempt < kLockAttempts; attempt++) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(sys::ErrnoText(errno));
      auto made = MakeLockFile(dir, name, place.lock_owner, place.owners.run);
      if (made) return std::move(*made);
      if (made.error() == EEXIST) continue;
      bool may_not_make = made.error() == EACCES || made.error() == EPERM;
      if (may_not_make && place.state_is_own) return LockTheStateFile(place);
      return std::unexpected(sys::ErrnoText(made.error()));
    }
    std::optional<std::string> unsettled = Unsettled(place, st);
    if (!unsettled) {
      // What is opened may have been swapped in since the look.
      auto opened = OpenSettledLockFile(place, st);
      if (opened) return std::move(*opened);
      if (opened.error() == ENOENT) continue;
      // Settled, but not for this run to open: not its to replace either.
      if (opened.error() != 0) return std::unexpected(sys::ErrnoText(opened.error()));
      unsettled = Unsettled(place, st);
    }
    reason = *unsettled;
    if (!RemoveInTheWay(dir, name, st, place.target->name)) return std::unexpected(reason);
  }
  return std::unexpected(reason);
}

// How far a run goes to have the lock.
enum class LockReach {
  kWhatItTakes,  // makes or replaces the lock file, waits, logs a failure
  kAsItIs,       // only a settled lock file that no run holds; silent
};

// The lock file, opened as far as `reach` lets the run go, or the reason
// there is none.
std::expected<OpenedLock, std::string> OpenLock(const LockPlace& place, LockReach reach) {
  if (reach == LockReach::kWhatItTakes) return OpenLockFile(place);
  struct stat st {};
  auto opened = OpenSettledLockFile(place, st);
  if (!opened) return std::unexpected(std::string("not settled"));
  return std::move(*opened);
}

// Waits for the lock on `fd`; the reason when it is not had.
std::optional<std::string> WaitForLock(int fd, steady_clock::time_point give_up,
                                       milliseconds timeout) {
  milliseconds pause(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return sys::ErrnoText(errno);
    if (steady_clock::now() >= give_up) {
      return "timed out after " + std::to_string(timeout.count()) + "ms";
    }
    Pause(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
  return std::nullopt;
}

// Whether `lock` still has its name: a run that replaced the file meanwhile
// holds the new one, and this one's hold counts for nothing.
bool StillNamed(const LockPlace& place, const OpenedLock& lock) {
  struct stat named {};
  return ::fstatat(place.target->dir.get(), lock.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         lock.held.st_dev == named.st_dev && lock.held.st_ino == named.st_ino;
}

// Where the lock of `path` goes; nullopt for a path that gets no lock.
std::optional<LockPlace> PlaceLock(const StatePath& path) {
  // A path that cannot be used gets no lock: loading and storing say why.
  if (!path.walked || path.walked->names_directory) return std::nullopt;
  const sys::ResolvedPath& target = *path.walked;
  LockPlace place{&target,
                  sys::LockFileName(target.name),
                  Owners{target.trust.run()},
                  target.trust.OwnerForNew(),
                  false,
                  false};
  if (target.found) {
    const struct stat& st = *target.found;
    if (!S_ISREG(st.st_mode) || target.Refuses(&st, sys::Component::kFile)) return std::nullopt;
    place.owners.state = place.lock_owner = st.st_uid;
    place.state_is_own = st.st_uid == place.owners.run;
    place.file_is_lock = !sys::MayMakeIn(target.trust.directory(), st.st_uid);
  } else if (target.Refuses(nullptr, sys::Component::kFile)) {
    return std::nullopt;
  }
  return place;
}

StateLock TakeLock(const StatePath& path, milliseconds timeout, LockReach reach) {
  std::optional<LockPlace> place = PlaceLock(path);
  bool as_it_is = reach == LockReach::kAsItIs;
  // The state file as its own lock is left to the full way: the store then
  // rewrites it in place, which it readies only there.
  if (!place || (as_it_is && place->file_is_lock)) return StateLock();
  auto give_up = steady_clock::now() + timeout;
  std::string failure;
  for (int attempt = 0; attempt < kLockAttempts; attempt++) {
    auto lock = OpenLock(*place, reach);
    if (!lock) {
      failure = sys::PathRefusalText("lock", place->Shown(place->name), lock.error());
      break;
    }
    if (auto reason = WaitForLock(lock->fd.get(), give_up, timeout)) {
      failure = sys::PathRefusalText("flock", place->Shown(lock->name), *reason);
      break;
    }
    if (StillNamed(*place, *lock)) return StateLock(std::move(lock->fd));
    failure = sys::PathRefusalText("lock", place->Shown(place->name), "kept being replaced");
    if (as_it_is) break;
  }
  if (as_it_is) return StateLock();
  StateFailure failed{"failed to lock state file", std::move(failure)};
  Logger.Error(failed.error, failed.message);
  return StateLock(std::move(failed));
}

}  // namespace

StateLock LockState(const StatePath& path, milliseconds timeout) {
  return TakeLock(path, timeout, LockReach::kWhatItTakes);
}

StateLock TryLockStateAsItIs(const StatePath& path) {
  return TakeLock(path, milliseconds(0), LockReach::kAsItIs);
}

StateLock LockState(const std::string& path, milliseconds timeout) {
  return LockState(FindStateFile(path), timeout);
}

}  // namespace valmond::internal
