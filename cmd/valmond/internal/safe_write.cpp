#include "cmd/valmond/internal/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "pkg/sys/sys_error.h"
#include "pkg/sys/unique_fd.h"
#include "pkg/sys/write_all.h"

namespace valmond::internal {
namespace {

using sys::PathErrorText;
using sys::UniqueFd;

constexpr int kMaxSymlinks = 40;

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

// The file that writing to `path` changes: `path` itself, or where its chain
// of symbolic links ends.
std::string ResolveLinks(std::string path) {
  for (int i = 0; i < kMaxSymlinks; i++) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || size_t(n) == sizeof target) return path;
    std::string next(target, size_t(n));
    if (next.front() != '/') {
      std::string dir = DirectoryPart(path);
      if (!dir.empty()) next.insert(0, dir == "/" ? dir : dir + "/");
    }
    path = std::move(next);
  }
  return path;
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string WriteErrorText(const std::string& path, int err) {
  return err == sys::kShortWrite ? "write " + path + ": short write"
                                 : PathErrorText("write", path, err);
}

// The last resort: truncate the target and write it in place.
std::vector<WriteFailure> RewriteInPlace(const std::string& path, std::string_view contents) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return {{WriteStep::kOpen, PathErrorText("open", path, errno)}};
  std::vector<WriteFailure> failures;
  if (int err = sys::WriteAll(fd.get(), contents)) {
    failures.push_back({WriteStep::kWrite, WriteErrorText(path, err)});
  }
  if (int err = fd.Close())
    failures.push_back({WriteStep::kClose, PathErrorText("close", path, err)});
  return failures;
}

enum class Outcome { kDone, kFailed, kCannotReplace };

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir == "/" ? dir + name : dir + "/" + name;
}

// A new file in the target's directory. It is made without a name where the
// file system allows, so that a run killed while writing leaves nothing.
struct TempFile {
  UniqueFd fd;
  std::string name;  // empty while unnamed
};

std::optional<TempFile> OpenTemp(const std::string& dir, const std::string& pattern) {
  TempFile temp;
  temp.fd = UniqueFd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (temp.fd.valid()) return temp;
  temp.name = pattern;
  temp.fd = UniqueFd(::mkostemp(temp.name.data(), O_CLOEXEC));
  if (temp.fd.valid()) return temp;
  return std::nullopt;
}

// Gives an unnamed temporary file a unique name from `pattern`.
bool NameTemp(TempFile* temp, const std::string& pattern) {
  std::string proc = "/proc/self/fd/" + std::to_string(temp->fd.get());
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = pattern;
    UniqueFd placeholder(::mkostemp(name.data(), O_CLOEXEC));  // only to pick a free name
    if (!placeholder.valid()) return false;
    ::unlink(name.c_str());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp->name = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Writes a temporary file beside `target` and renames it over `target`.
Outcome Replace(const std::string& path, const std::string& target, std::string_view contents,
                std::vector<WriteFailure>* failures) {
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return Outcome::kCannotReplace;

  std::string dir = DirectoryPart(target);
  std::string base = target.substr(target.find_last_of('/') + 1);
  std::string pattern = JoinPath(dir, "." + base + ".XXXXXX");
  std::optional<TempFile> temp = OpenTemp(dir, pattern);
  if (!temp) return Outcome::kCannotReplace;

  auto abandon = [&](Outcome outcome) {
    temp->fd.Close();
    if (!temp->name.empty()) ::unlink(temp->name.c_str());
    return outcome;
  };
  int fd = temp->fd.get();
  mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return abandon(Outcome::kCannotReplace);  // the owner could not be kept
  }
  if (::fchmod(fd, mode) != 0) return abandon(Outcome::kCannotReplace);
  if (int err = sys::WriteAll(fd, contents)) {
    failures->push_back({WriteStep::kWrite, WriteErrorText(path, err)});
    return abandon(Outcome::kFailed);
  }
  if (::fsync(fd) != 0) {
    failures->push_back({WriteStep::kClose, PathErrorText("close", path, errno)});
    return abandon(Outcome::kFailed);
  }
  if (temp->name.empty() && !NameTemp(&*temp, pattern)) return abandon(Outcome::kCannotReplace);
  if (int err = temp->fd.Close()) {
    failures->push_back({WriteStep::kClose, PathErrorText("close", path, err)});
    return abandon(Outcome::kFailed);
  }
  if (::rename(temp->name.c_str(), target.c_str()) != 0) return abandon(Outcome::kCannotReplace);
  // Make the rename itself durable; the new content is already in place.
  UniqueFd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) ::fsync(dirfd.get());
  return Outcome::kDone;
}

}  // namespace

std::string DirectoryPart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::vector<WriteFailure> WriteFileSafely(const std::string& path, std::string_view contents) {
  std::string dir = DirectoryPart(path);
  if (!dir.empty()) {
    if (auto failure = MkdirAll(dir)) return {*failure};
  }
  std::vector<WriteFailure> failures;
  switch (Replace(path, ResolveLinks(path), contents, &failures)) {
    case Outcome::kDone:
    case Outcome::kFailed:
      return failures;
    case Outcome::kCannotReplace:
      break;
  }
  return RewriteInPlace(path, contents);
}

}  // namespace valmond::internal
