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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/valmond/internal/state.h"
#include "pkg/sys/path.h"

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

// Who may own the files beside the state file: this run's user and the state
// file's owner. Root may own the lock too.
struct Owners {
  uid_t run = ::geteuid();
  std::optional<uid_t> state;
  bool Allowed(uid_t uid) const { return uid == run || (state && uid == *state); }
  bool MayOwnLock(uid_t uid) const { return Allowed(uid) || uid == 0; }
};

Owners OwnersOf(const sys::ResolvedPath& target) {
  Owners owners;
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    owners.state = st.st_uid;
  }
  return owners;
}

// A lock file only this run's user, the state file's owner or root may hold.
bool IsRightful(const struct stat& st, const Owners& owners) {
  return S_ISREG(st.st_mode) && owners.MayOwnLock(st.st_uid);
}

enum class LockFile { kOpened, kNone, kPlanted };

// Opens (making it where missing) the lock file `name` in `dir`. One that was
// planted is replaced where the run may remove it.
LockFile OpenLockFile(int dir, const std::string& name, const Owners& owners, sys::UniqueFd* out) {
  for (int flags : {O_CREAT, O_CREAT | O_EXCL}) {
    struct stat st {};
    auto fd = sys::OpenPlainFileAt(dir, name, O_RDONLY | flags, 0600);
    if (fd && ::fstat(fd->get(), &st) == 0 && IsRightful(st, owners)) {
      // Nobody else needs to open it: anyone who can could hold it.
      if (st.st_uid == owners.run && (st.st_mode & 077)) ::fchmod(fd->get(), 0600);
      *out = std::move(*fd);
      return LockFile::kOpened;
    }
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return LockFile::kNone;  // no lock file can be made here
    }
    if (IsRightful(st, owners)) return LockFile::kNone;  // ours, yet not openable: read-only, say
    if (flags & O_EXCL || ::unlinkat(dir, name.c_str(), 0) != 0) return LockFile::kPlanted;
  }
  return LockFile::kPlanted;
}

bool WaitForLock(int fd, milliseconds timeout) {
  auto give_up = steady_clock::now() + timeout;
  milliseconds pause(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: alone
    if (steady_clock::now() >= give_up) return false;
    Pause(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
  return true;
}

void RemoveDeadTemporaries(const sys::ResolvedPath& target, const Owners& owners) {
  sys::UniqueFd listing(::openat(target.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return;
  listing.Release();  // the DIR has it now
  time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(d)) {
    if (!IsTemporaryName(entry->d_name, target.name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool dead = now - st.st_mtime >= kDeadTemporaryAge.count();
    if (S_ISREG(st.st_mode) && owners.Allowed(st.st_uid) && dead) {
      ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
  }
  ::closedir(d);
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

StateLock LockState(const std::string& path, milliseconds timeout) {
  auto target = sys::ResolvePath(path, sys::MissingDirectories::kFail);
  if (!target) return StateLock();
  Owners owners = OwnersOf(*target);
  std::string name = LockFileName(target->name);
  std::string shown = sys::JoinPath(target->dir_text, name);
  sys::UniqueFd fd;
  switch (OpenLockFile(target->dir.get(), name, owners, &fd)) {
    case LockFile::kNone:
      return StateLock();
    case LockFile::kPlanted:
      Logger.Error("lock " + shown + ": belongs to another user", "failed to lock state file");
      return StateLock();
    case LockFile::kOpened:
      break;
  }
  if (!WaitForLock(fd.get(), timeout)) {
    Logger.Error("flock " + shown + ": timed out after " + std::to_string(timeout.count()) + "ms",
                 "failed to lock state file");
    return StateLock();
  }
  RemoveDeadTemporaries(*target, owners);
  return StateLock(std::move(fd));
}

}  // namespace valmond::internal
