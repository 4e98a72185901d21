#include "cmd/valmond/internal/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>

#include "pkg/sys/path.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/unique_fd.h"
#include "pkg/sys/write_all.h"

namespace valmond::internal {
namespace {

using sys::DirectoryPart;
using sys::PathErrorText;
using sys::UniqueFd;

constexpr int kNameAttempts = 100;

std::optional<WriteFailure> MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return WriteFailure{WriteStep::kMkdir, PathErrorText("mkdir", dir, ENOTDIR)};
  }
  std::string parent = DirectoryPart(dir);
  if (!parent.empty() && parent != dir) {
    if (auto failure = MkdirAll(parent)) return failure;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
  int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return WriteFailure{WriteStep::kMkdir, PathErrorText("mkdir", dir, err)};
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// ".<base>." : what every temporary file for `base` starts with; the pid of
// the run that made it follows.
std::string TempPrefix(const std::string& base) { return "." + base + "."; }

std::string TempName(const std::string& dir, const std::string& base) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Early at boot: any spread will do, since O_EXCL settles clashes.
    static unsigned counter = 0;
    unsigned seed = unsigned(::getpid()) * 2654435761u + counter++ * 40503u;
    for (unsigned char& c : random) c = static_cast<unsigned char>(seed >>= 5);
  }
  std::string name = TempPrefix(base) + std::to_string(::getpid()) + ".";
  for (unsigned char c : random) name.push_back(kChars[c % (sizeof kChars - 1)]);
  return sys::JoinPath(dir, name);
}

// Removes the temporary files of runs that are gone: a run killed between
// naming its new file and renaming it leaves one behind.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  std::string prefix = TempPrefix(base);
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    bool ours = ec == std::errc() && pid > 0 && end != rest.data() &&
                std::string_view(end, rest.data() + rest.size() - end).size() == 7 && *end == '.';
    if (!ours || pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(sys::JoinPath(dir, name).c_str());
  }
  ::closedir(d);
}

enum class Outcome { kDone, kFailed, kCannotReplace };

// What the replacement must look like: the old file's mode and owner.
struct Target {
  std::string path;
  std::optional<struct stat> old;  // none when there is no file yet
};

// Gives the new file `fd` its final mode, owner and contents, flushed.
Outcome Fill(int fd, const Target& target, std::string_view contents, const std::string& path,
             std::vector<WriteFailure>* failures) {
  const auto& old = target.old;
  if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
      ::fchown(fd, old->st_uid, old->st_gid) != 0) {
    return Outcome::kCannotReplace;  // the owner could not be kept
  }
  mode_t mode = old ? (old->st_mode & 07777) : (0666 & ~CurrentUmask());
  if (::fchmod(fd, mode) != 0) return Outcome::kCannotReplace;
  if (int err = sys::WriteAll(fd, contents)) {
    failures->push_back({WriteStep::kWrite, PathErrorText("write", path, err)});
    return Outcome::kFailed;
  }
  if (::fsync(fd) != 0) {
    failures->push_back({WriteStep::kClose, PathErrorText("close", path, errno)});
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

// Gives the unnamed file `fd` a fresh name in `dir`; empty if it cannot.
std::string LinkUnnamed(int fd, const std::string& dir, const std::string& base) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; attempt++) {
    std::string name = TempName(dir, base);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    // Without /proc, only a process allowed to link any file may do this.
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
      return name;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

// A new, filled file beside the target. It is written without a name where
// the file system allows, so that a run killed while writing leaves nothing.
struct TempFile {
  Outcome outcome = Outcome::kFailed;
  std::string name;
};

TempFile MakeTemp(const Target& target, std::string_view contents, const std::string& path,
                  std::vector<WriteFailure>* failures) {
  std::string dir = DirectoryPart(target.path);
  std::string base = sys::BasePart(target.path);
  UniqueFd unnamed(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed.valid()) {
    Outcome filled = Fill(unnamed.get(), target, contents, path, failures);
    if (filled != Outcome::kDone) return {filled, ""};
    std::string name = LinkUnnamed(unnamed.get(), dir, base);
    if (!name.empty()) return {Outcome::kDone, name};
  }
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; attempt++) {
    std::string name = TempName(dir, base);
    UniqueFd fd(::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    Outcome filled = Fill(fd.get(), target, contents, path, failures);
    if (filled == Outcome::kDone) return {filled, name};
    ::unlink(name.c_str());
    return {filled, ""};
  }
  // A directory we may not write into is what rewriting in place is for;
  // any other reason (no space, no inodes, read-only) fails the store.
  if (err == EACCES || err == EPERM) return {Outcome::kCannotReplace, ""};
  failures->push_back({WriteStep::kOpen, PathErrorText("open", path, err)});
  return {Outcome::kFailed, ""};
}

// Writes a new file beside the target and renames it over the target.
Outcome Replace(const Target& target, std::string_view contents, const std::string& path,
                std::vector<WriteFailure>* failures) {
  TempFile temp = MakeTemp(target, contents, path, failures);
  if (temp.outcome != Outcome::kDone) return temp.outcome;
  if (::rename(temp.name.c_str(), target.path.c_str()) != 0) {
    ::unlink(temp.name.c_str());
    return Outcome::kCannotReplace;  // a mount point, most likely
  }
  // Make the rename itself durable; the new content is already in place.
  std::string dir = DirectoryPart(target.path);
  UniqueFd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) ::fsync(dirfd.get());
  return Outcome::kDone;
}

// Space for `size` bytes, so that writing them cannot run out of it.
int Reserve(int fd, size_t size) {
  if (size == 0 || ::fallocate(fd, 0, 0, off_t(size)) == 0) return 0;
  if (errno != EOPNOTSUPP) return errno;
  return ::posix_fallocate(fd, 0, off_t(size));
}

// The last resort: overwrite the target where it stands.
std::vector<WriteFailure> RewriteInPlace(const Target& target, std::string_view contents,
                                         const std::string& path) {
  auto fd = sys::OpenPlainFile(target.path, O_RDWR | O_CREAT, 0666);
  if (!fd) return {{WriteStep::kOpen, PathErrorText("open", path, fd.error())}};
  std::vector<WriteFailure> failures;
  int err = Reserve(fd->get(), contents.size());
  if (err == 0) err = sys::WriteAll(fd->get(), contents);
  if (err == 0 && ::ftruncate(fd->get(), off_t(contents.size())) != 0) err = errno;
  if (err != 0) failures.push_back({WriteStep::kWrite, PathErrorText("write", path, err)});
  if (int close_err = fd->Close()) {
    failures.push_back({WriteStep::kClose, PathErrorText("close", path, close_err)});
  }
  return failures;
}

}  // namespace

std::vector<WriteFailure> WriteFileSafely(const std::string& path, std::string_view contents) {
  std::string dir = DirectoryPart(path);
  if (!dir.empty()) {
    if (auto failure = MkdirAll(dir)) return {*failure};
  }
  auto resolved = sys::FollowLinks(path);
  if (!resolved) return {{WriteStep::kOpen, PathErrorText("open", path, resolved.error())}};
  Target target{*resolved, std::nullopt};
  struct stat st {};
  if (::lstat(target.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      int err = S_ISDIR(st.st_mode) ? EISDIR : sys::kNotRegularFile;
      return {{WriteStep::kOpen, PathErrorText("open", path, err)}};
    }
    target.old = st;
  }
  RemoveStaleTemporaries(DirectoryPart(target.path), sys::BasePart(target.path));
  std::vector<WriteFailure> failures;
  if (Replace(target, contents, path, &failures) != Outcome::kCannotReplace) return failures;
  return RewriteInPlace(target, contents, path);
}

}  // namespace valmond::internal
