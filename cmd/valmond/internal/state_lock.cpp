#include "cmd/valmond/internal/state_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <climits>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "pkg/sys/path.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/trust.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kLockSuffix = ".valmond-lock";
constexpr std::string_view kTemporaryTag = ".valmond-tmp-";
constexpr size_t kRandomLength = 12;
constexpr std::string_view kRandomChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// "." and `name`, shortened where needed so that `tail_length` more bytes
// still fit in one file name: a part of it, "~" and its hash.
std::string SideNamePrefix(std::string_view name, size_t tail_length) {
  if (1 + name.size() + tail_length <= NAME_MAX) return "." + std::string(name);
  uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211u;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  size_t keep = NAME_MAX - 1 - 1 - 16 - tail_length;
  return "." + std::string(name.substr(0, keep)) + "~" + hex;
}

std::string TemporaryPrefix(std::string_view name) {
  return SideNamePrefix(name, kTemporaryTag.size() + kRandomLength) + std::string(kTemporaryTag);
}

void Pause(milliseconds length) {
  struct timespec ts {
    time_t(length.count() / 1000), long(length.count() % 1000) * 1'000'000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Who may own the temporaries beside the state file: this run's user and
// the state file's owner.
struct Owners {
  uid_t run = ::geteuid();
  uid_t state = run;  // the run's user while there is no state file
  bool Allowed(uid_t uid) const { return uid == run || uid == state; }
};

// Whether this run may give the lock file `st` another owner and mode.
bool MaySettle(const struct stat& st) {
  uid_t run = ::geteuid();
  return st.st_uid == run || run == 0;
}

// Whether the lock file `st` has the owner and mode it should have: the
// state file's owner (or whoever a new state file would belong to), so that
// a root run leaves a lock that user's runs can open; 0600, since anyone who
// can open it can hold it.
bool Settled(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & 07777) == 0600;
}

// Gives a lock file this run opened the owner and mode it should have, where
// the run may.
void Settle(int fd, const struct stat& st, uid_t owner) {
  if (!MaySettle(st)) return;
  if (st.st_uid != owner) ::fchown(fd, owner, uid_t(-1));
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
}

// Takes away what stands at the lock's name, where this run may: a
// directory that is not empty is renamed aside, since it cannot be removed.
bool RemoveInTheWay(int dir, const std::string& name, const struct stat& st,
                    std::string_view state_name) {
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  std::string aside = TemporaryName(state_name);
  return ::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0;
}

// Opens (making it where missing) the lock file `name` beside the state file
// `target`, for `owner`. What the trust rule refuses there (a directory,
// FIFO, hard link or another user's file), and one this run cannot open, is
// replaced where the run may remove it. Returns the descriptor or the reason
// there is none.
std::expected<sys::UniqueFd, std::string> OpenLockFile(const sys::ResolvedPath& target,
                                                       const std::string& name, uid_t owner) {
  int dir = target.dir.get();
  std::string shown = sys::JoinPath(target.dir_text, name);
  std::string reason = "kept being replaced";
  for (int attempt = 0; attempt < 3; attempt++) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(sys::ErrnoText(errno));
      sys::UniqueFd made(::openat(dir, name.c_str(),
                                  O_CREAT | O_EXCL | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                  0600));
      if (made.valid()) {
        if (::fstat(made.get(), &st) == 0) Settle(made.get(), st, owner);
        return made;
      }
      if (errno != EEXIST) return std::unexpected(sys::ErrnoText(errno));
      continue;
    }
    std::optional<std::string> refusal = target.trust.Refuses(st, shown, sys::Component::kLock);
    if (!refusal) {
      auto fd = sys::OpenPlainFileAt(dir, name, O_RDONLY, 0, &st);
      if (!fd && fd.error() != EACCES && fd.error() != EPERM) {
        return std::unexpected(sys::ErrnoText(fd.error()));
      }
      if (!fd) {
        refusal = sys::ErrnoText(fd.error());  // replaced below where the run may
      } else {
        // What was opened may have been swapped in since the look: `st` is
        // now what was opened.
        refusal = target.trust.Refuses(st, shown, sys::Component::kLock);
        if (!refusal) {
          Settle(fd->get(), st, owner);
          return std::move(*fd);
        }
      }
    }
    reason = *refusal;
    if (!RemoveInTheWay(dir, name, st, target.name)) return std::unexpected(reason);
  }
  return std::unexpected(reason);
}

// Waits for the lock on `fd`; the reason when it is not had.
std::optional<std::string> WaitForLock(int fd, milliseconds timeout) {
  auto give_up = steady_clock::now() + timeout;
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

std::vector<std::string> FindDeadTemporaries(const sys::ResolvedPath& target,
                                             const Owners& owners) {
  std::vector<std::string> dead;
  sys::UniqueFd listing(::openat(target.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return dead;
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return dead;
  listing.Release();  // the DIR has it now
  time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(d)) {
    if (!IsTemporaryName(entry->d_name, target.name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool old = now - st.st_mtime >= kDeadTemporaryAge.count();
    if (S_ISREG(st.st_mode) && owners.Allowed(st.st_uid) && old) dead.emplace_back(entry->d_name);
  }
  ::closedir(d);
  return dead;
}

void RemoveAll(const sys::ResolvedPath& target, const std::vector<std::string>& names) {
  for (const std::string& name : names) ::unlinkat(target.dir.get(), name.c_str(), 0);
}

// Where a path's lock goes: the walk's end, the lock file's name there and
// who it and the temporaries beside it belong to. nullopt for a path that
// gets no lock.
struct LockPlace {
  const sys::ResolvedPath* target;
  std::string name;
  Owners owners;
  uid_t lock_owner;
};

std::optional<LockPlace> PlaceLock(const StatePath& path) {
  // A path that cannot be used gets no lock: loading and storing say why.
  if (!path.walked || path.walked->names_directory) return std::nullopt;
  const sys::ResolvedPath& target = *path.walked;
  LockPlace place{&target, LockFileName(target.name), Owners(), target.trust.OwnerForNew()};
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || target.Refuses(&st, sys::Component::kFile)) return std::nullopt;
    place.owners.state = place.lock_owner = st.st_uid;
  } else if (target.Refuses(nullptr, sys::Component::kFile)) {
    return std::nullopt;
  }
  return place;
}

}  // namespace

std::string LockFileName(std::string_view name) {
  return SideNamePrefix(name, kLockSuffix.size()) + std::string(kLockSuffix);
}

std::string TemporaryName(std::string_view name) {
  unsigned char random[kRandomLength] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Early at boot: any spread will do, since creating it exclusively
    // settles clashes.
    static unsigned counter = 0;
    unsigned seed =
        unsigned(::getpid()) * 2654435761u + counter++ * 40503u + unsigned(::time(nullptr));
    for (unsigned char& c : random)
      c = static_cast<unsigned char>(seed = seed * 1103515245u + 12345u);
  }
  std::string temp = TemporaryPrefix(name);
  for (unsigned char c : random) temp.push_back(kRandomChars[c % kRandomChars.size()]);
  return temp;
}

bool IsTemporaryName(std::string_view candidate, std::string_view name) {
  std::string prefix = TemporaryPrefix(name);
  if (!candidate.starts_with(prefix)) return false;
  std::string_view random = candidate.substr(prefix.size());
  return random.size() == kRandomLength && std::all_of(random.begin(), random.end(), [](char c) {
           return kRandomChars.find(c) != std::string_view::npos;
         });
}

StateLock LockState(const StatePath& path, milliseconds timeout) {
  std::optional<LockPlace> place = PlaceLock(path);
  if (!place) return StateLock();
  const sys::ResolvedPath& target = *place->target;
  std::string shown = sys::JoinPath(target.dir_text, place->name);
  auto fd = OpenLockFile(target, place->name, place->lock_owner);
  std::optional<std::string> failure;
  if (!fd) {
    failure = sys::PathRefusalText("lock", shown, fd.error());
  } else if (auto reason = WaitForLock(fd->get(), timeout)) {
    failure = sys::PathRefusalText("flock", shown, *reason);
  }
  if (failure) {
    Logger.Error(*failure, "failed to lock state file");
    return StateLock();
  }
  RemoveAll(target, FindDeadTemporaries(target, place->owners));
  return StateLock(std::move(*fd));
}

QuietLock TryLockStateAsItIs(const StatePath& path) {
  std::optional<LockPlace> place = PlaceLock(path);
  if (!place) return {};
  const sys::ResolvedPath& target = *place->target;
  struct stat st {};
  auto fd = sys::OpenPlainFileAt(target.dir.get(), place->name, O_RDONLY, 0, &st);
  if (!fd) return {};
  std::string shown = sys::JoinPath(target.dir_text, place->name);
  bool as_it_is = !target.trust.Refuses(st, shown, sys::Component::kLock) &&
                  (Settled(st, place->lock_owner) || !MaySettle(st));
  if (!as_it_is || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return {};
  return {StateLock(std::move(*fd)), FindDeadTemporaries(target, place->owners)};
}

void RemoveDeadTemporaries(const StatePath& path, const std::vector<std::string>& names) {
  if (path.walked) RemoveAll(*path.walked, names);
}

StateLock LockState(const std::string& path, milliseconds timeout) {
  return LockState(FindStateFile(path), timeout);
}

}  // namespace valmond::internal
