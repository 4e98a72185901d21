#include "pkg/sys/path.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#include <climits>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/sys/file_status.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/trust.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::sys {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

bool IsPlain(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The parts of `path` between slashes, empty ones left out.
std::deque<std::string> Parts(std::string_view path) {
  // "/a//b/" gives "a" and "b". The leading slash is lost as well, so callers look at the first
  // character themselves to tell an absolute path.
  std::deque<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// A directory's status, and whether it is append-only or immutable, where
// the file system says so along with it (statx): nothing can then be
// renamed into it.
struct DirectoryStatus {
  struct stat st {};
  std::optional<bool> sealed;
};

DirectoryStatus StatusOfDirectory(int fd) {
  DirectoryStatus status;
  struct statx sx {};
  constexpr uint64_t kSealed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
    struct stat& st = status.st;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = off_t(sx.stx_size);
    if ((sx.stx_attributes_mask & kSealed) == kSealed) {
      status.sealed = (sx.stx_attributes & kSealed) != 0;
    }
  } else if (FileStatus(fd, &status.st) != 0) {
    status.st.st_uid = uid_t(-1);  // trusted by nobody
  }
  return status;
}

// A path this long is no longer looked up whole: each step goes through
// the directory above it, held open.
constexpr size_t kLongestLookup = 1024;

// A directory held open: for reading where that was asked for and
// allowed, else O_PATH.
struct OpenedDirectory {
  UniqueFd fd;
  bool readable;
};

enum class Reading { kNo, kTry };

// One walk down a path: where it stands, and what is left to walk.
//
// While every directory on the way is one only root or the run's user may
// write (Trust::OnlyTrustedWrite), no one else can change what its names
// lead to, so a step there is looked up by its whole path, with nothing
// held open. From the first directory others may write into, and for the
// directory that holds the last part, each step goes through the
// directory above it, held open, so that nothing renamed or planted
// meanwhile can redirect it.
class Walk {
 public:
  Walk(const std::string& path, MissingDirectories missing)
      : missing_(missing),
        todo_(Parts(path)),
        names_directory_(path.back() == '/'),
        by_path_(path.front() == '/'),
        dir_{by_path_ ? UniqueFd() : UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
             false},
        text_(by_path_ ? "/" : ""),
        trust_(by_path_ ? StatOfPath("/") : StatusOfDirectory(dir_.fd.get()).st, text_) {
    if (todo_.empty()) todo_.emplace_back(".");
  }

  std::expected<ResolvedPath, ResolveFailure> Run() {
    if (!by_path_ && !dir_.fd.valid()) return std::unexpected(ResolveFailure{errno, text_, ""});
    if (by_path_ && !trust_.OnlyTrustedWrite()) {
      if (auto failed = Hold(Reading::kNo)) return std::unexpected(*failed);
    }
    while (true) {
      std::string part = std::move(todo_.front());
      todo_.pop_front();
      if (!todo_.empty()) {
        if (auto failed = Step(part)) return std::unexpected(*failed);
        continue;
      }
      struct stat st {};
      bool exists = ::fstatat(AtDir(), At(part).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (exists && S_ISLNK(st.st_mode)) {
        if (auto refused = Follow(part, st)) return std::unexpected(*refused);
        continue;
      }
      if (by_path_) {
        if (auto failed = Hold(Reading::kTry)) return std::unexpected(*failed);
      }
      return ResolvedPath{std::move(dir_.fd),
                          std::move(text_),
                          std::move(part),
                          names_directory_,
                          trust_,
                          dir_.readable,
                          exists ? std::optional<struct stat>(st) : std::nullopt,
                          sealed_};
    }
  }

 private:
  static struct stat StatOfPath(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) st.st_uid = uid_t(-1);  // trusted by nobody
    return st;
  }

  // Where the names of the current directory are looked up from.
  int AtDir() const { return by_path_ ? AT_FDCWD : dir_.fd.get(); }
  std::string At(const std::string& part) const { return by_path_ ? JoinPath(text_, part) : part; }

  // Goes on through `part`, a directory or a link on the way.
  std::optional<ResolveFailure> Step(const std::string& part) {
    if (by_path_ && todo_.size() > 1) return LookUp(part);
    if (auto entered = Open(part)) return MoveInto(std::move(*entered), JoinPath(text_, part));
    int err = errno;
    struct stat st {};
    if (::fstatat(AtDir(), At(part).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Enter(part, errno);
    }
    if (S_ISLNK(st.st_mode)) return Follow(part, st);
    // Made by another run since the open, or not a directory at all.
    if (auto entered = Open(part)) return MoveInto(std::move(*entered), JoinPath(text_, part));
    return ResolveFailure{S_ISDIR(st.st_mode) ? errno : err, JoinPath(text_, part), ""};
  }

  // A step by its whole path: only looked at, not opened.
  std::optional<ResolveFailure> LookUp(const std::string& part) {
    std::string here = JoinPath(text_, part);
    struct stat st {};
    if (::fstatat(AT_FDCWD, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Enter(part, errno);
    if (S_ISLNK(st.st_mode)) return Follow(part, st);
    if (!S_ISDIR(st.st_mode)) return ResolveFailure{ENOTDIR, here, ""};
    if (auto refusal = trust_.Refuses(st, here, Component::kDirectory)) {
      return ResolveFailure{EACCES, "", *refusal};
    }
    trust_.Enter(st, here);
    text_ = here;
    if (!trust_.OnlyTrustedWrite() || text_.size() > kLongestLookup) return Hold(Reading::kNo);
    return std::nullopt;
  }

  // Opens the directory walked by its path, to go on through it: taken only
  // as it was judged.
  std::optional<ResolveFailure> Hold(Reading reading) {
    OpenedDirectory opened = OpenDirectory(AT_FDCWD, text_, reading);
    if (!opened.fd.valid()) return ResolveFailure{errno, text_, ""};
    DirectoryStatus status = StatusOfDirectory(opened.fd.get());
    const struct stat& judged = trust_.directory();
    if (status.st.st_dev != judged.st_dev || status.st.st_ino != judged.st_ino) {
      return ResolveFailure{EAGAIN, text_, ""};
    }
    sealed_ = status.sealed;
    dir_ = std::move(opened);
    by_path_ = false;
    return std::nullopt;
  }

  // Opens the directory `part`, without following a link. The one that will
  // hold the last part is opened for reading, where it may be, so that
  // what is done there later (a flush, a listing) needs no second open.
  std::optional<OpenedDirectory> Open(const std::string& part) {
    OpenedDirectory opened =
        OpenDirectory(AtDir(), At(part), todo_.size() == 1 ? Reading::kTry : Reading::kNo);
    if (!opened.fd.valid()) return std::nullopt;
    return opened;
  }

  static OpenedDirectory OpenDirectory(int at, const std::string& name, Reading reading) {
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (reading == Reading::kTry) {
      UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | kFlags));
      bool readable = fd.valid();
      if (readable || errno != EACCES) return {std::move(fd), readable};
    }
    return {UniqueFd(::openat(at, name.c_str(), O_PATH | kFlags)), false};
  }

  // Puts what the link `part` points to in front of what is left to walk.
  std::optional<ResolveFailure> Follow(const std::string& part, const struct stat& st) {
    if (++links_ > kMaxLinks) return ResolveFailure{ELOOP, "", ""};
    std::string link_text = JoinPath(text_, part);
    if (auto refusal = trust_.Refuses(st, link_text, Component::kLink)) {
      return ResolveFailure{EACCES, "", *refusal};
    }
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(AtDir(), At(part).c_str(), target, sizeof target);
    if (n <= 0) return ResolveFailure{n < 0 ? errno : ENOENT, "", ""};
    if (size_t(n) == sizeof target) return ResolveFailure{ENAMETOOLONG, "", ""};
    std::string_view link(target, size_t(n));
    std::deque<std::string> parts = Parts(link);
    if (parts.empty()) parts.emplace_back(".");
    todo_.insert(todo_.begin(), parts.begin(), parts.end());
    if (link.front() != '/') return std::nullopt;
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return ResolveFailure{errno, "/", ""};
    return MoveInto({std::move(root), false}, "/", "/ (where " + link_text + " leads)");
  }

  // Moves into the directory `part`, which could not be opened (`err`):
  // where it is missing and that was asked for, it is made first.
  std::optional<ResolveFailure> Enter(const std::string& part, int err) {
    std::string here = JoinPath(text_, part);
    if (err != ENOENT || missing_ != MissingDirectories::kCreate) {
      return ResolveFailure{err, here, ""};
    }
    if (auto refusal = trust_.RefusesToMake(here)) return ResolveFailure{EACCES, here, *refusal};
    if (::mkdirat(AtDir(), At(part).c_str(), 0700) != 0 && errno != EEXIST) {
      return ResolveFailure{errno, here, ""};
    }
    auto made = Open(part);
    if (!made) return ResolveFailure{errno, here, ""};
    return MoveInto(std::move(*made), here);
  }

  // Makes `next` (the path `here`, shown as `shown`) the current directory
  // where the trust rule takes it.
  std::optional<ResolveFailure> MoveInto(OpenedDirectory next, const std::string& here) {
    return MoveInto(std::move(next), here, here);
  }
  std::optional<ResolveFailure> MoveInto(OpenedDirectory next, const std::string& here,
                                         const std::string& shown) {
    DirectoryStatus status = StatusOfDirectory(next.fd.get());
    if (auto refusal = trust_.Refuses(status.st, shown, Component::kDirectory)) {
      return ResolveFailure{EACCES, "", *refusal};
    }
    trust_.Enter(status.st, here);
    sealed_ = status.sealed;
    dir_ = std::move(next);
    by_path_ = false;
    text_ = here;
    return std::nullopt;
  }

  MissingDirectories missing_;
  std::deque<std::string> todo_;
  bool names_directory_;
  bool by_path_;  // no directory held: names are looked up by their whole path
  OpenedDirectory dir_;
  std::optional<bool> sealed_;  // dir_ append-only or immutable, where known
  std::string text_;
  Trust trust_;
  int links_ = 0;
};

}  // namespace

std::string DirectoryPart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // "/c" is cut down to nothing, which here means the root and not the working directory.
  return dir.empty() ? "/" : std::string(dir);
}

std::string ResolvedPath::Shown() const { return JoinPath(dir_text, name); }

std::string ResolvedPath::NameToOpen() const { return names_directory ? name + "/" : name; }

std::optional<std::string> ResolvedPath::Refuses(const struct stat* st, Component kind) const {
  return st ? trust.Refuses(*st, Shown(), kind) : trust.RefusesToMake(Shown());
}

std::expected<UniqueFd, ResolveFailure> ResolvedPath::OpenFile(int flags,
                                                               struct stat* opened) const {
  auto fd = OpenPlainFileAt(dir.get(), NameToOpen(), flags, 0, opened, Seen());
  if (!fd) return std::unexpected(ResolveFailure{fd.error(), "", ""});
  if (auto refusal = Refuses(opened, Component::kFile)) {
    return std::unexpected(ResolveFailure{EACCES, "", *refusal});
  }
  return std::move(*fd);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  return joined.append(name);
}

std::expected<ResolvedPath, ResolveFailure> ResolvePath(const std::string& path,
                                                        MissingDirectories missing) {
  if (path.empty()) return std::unexpected(ResolveFailure{ENOENT, "", ""});
  // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
  if (path.size() >= PATH_MAX) {
    return std::unexpected(ResolveFailure{ENAMETOOLONG, DirectoryPart(path), ""});
  }
  return Walk(path, missing).Run();
}

std::expected<UniqueFd, int> OpenPlainFileAt(int dir, const std::string& name, int flags, int mode,
                                             struct stat* opened, const struct stat* seen) {
  struct stat st {};
  if (seen != nullptr) {
    st = *seen;
  } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    st.st_mode = S_IFREG;  // nothing there yet: the open says what
  }
  if (!S_ISLNK(st.st_mode) && !IsPlain(st.st_mode)) return std::unexpected(kNotRegularFile);
  UniqueFd fd(
      ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(errno);
  // It may have been swapped since the look above.
  if (FileStatus(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!IsPlain(st.st_mode)) return std::unexpected(kNotRegularFile);
  if (opened) *opened = st;
  return fd;
}

}  // namespace valmond::sys
