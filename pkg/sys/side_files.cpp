#include "pkg/sys/side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <climits>
#include <ctime>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace valmond::sys {
namespace {

constexpr std::string_view kLockSuffix = ".valmond-lock";
constexpr std::string_view kTemporaryTag = ".valmond-tmp-";
constexpr size_t kRandomLength = 12;
constexpr std::string_view kRandomChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Seconds since the epoch. Not time(): the C library picks its time() when
// it is loaded, by a lookup that maps pages of its read-only data into every
// run that links it, which clock_gettime does not.
time_t SecondsNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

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
        unsigned(::getpid()) * 2654435761u + counter++ * 40503u + unsigned(SecondsNow());
    for (unsigned char& c : random)
      c = static_cast<unsigned char>(seed = seed * 1103515245u + 12345u);
  }
  std::string temp = TemporaryPrefix(name);
  for (unsigned char c : random) temp.push_back(kRandomChars[c % kRandomChars.size()]);
  return temp;
}

std::string FirstTemporaryName(std::string_view name) {
  return TemporaryPrefix(name) + std::string(kRandomLength, '0');
}

bool IsTemporaryName(std::string_view candidate, std::string_view name) {
  std::string prefix = TemporaryPrefix(name);
  if (!candidate.starts_with(prefix)) return false;
  std::string_view random = candidate.substr(prefix.size());
  return random.size() == kRandomLength && std::all_of(random.begin(), random.end(), [](char c) {
           return kRandomChars.find(c) != std::string_view::npos;
         });
}

int SweepDeadTemporaries(int dir, std::string_view name, uid_t run, uid_t owner) {
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return 0;
  }
  int removed = 0;
  time_t now = SecondsNow();
  while (const dirent* entry = ::readdir(d)) {
    if (!IsTemporaryName(entry->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool ours = st.st_uid == run || st.st_uid == owner;
    bool old = now - st.st_mtime >= kDeadTemporaryAge.count();
    if (S_ISREG(st.st_mode) && ours && old && ::unlinkat(dir, entry->d_name, 0) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

}  // namespace valmond::sys
