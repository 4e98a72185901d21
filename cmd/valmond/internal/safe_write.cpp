#include "cmd/valmond/internal/safe_write.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sys/file_status.h"
#include "pkg/sys/identity.h"
#include "pkg/sys/path.h"
#include "pkg/sys/rename.h"
#include "pkg/sys/side_files.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/trust.h"
#include "pkg/sys/unique_fd.h"
#include "pkg/sys/write_all.h"

namespace valmond::internal {
namespace {

using sys::PathErrorText;
using sys::UniqueFd;

constexpr int kNameAttempts = 100;

// How a store goes, decided once from what the path and the file are:
//
// | the path and the file                                     | way      |
// |-----------------------------------------------------------|----------|
// | a file the trust rule refuses to take (another user's in  | refuse   |
// |   another user's tree or in /tmp, a hard link where       |          |
// |   others may write)                                       |          |
// | no file, where the trust rule refuses to let the run make | refuse   |
// |   one (below another user's directory)                    |          |
// | a path ending in "/" (a directory, or nothing at all)     | refuse   |
// | anything but a regular file (directory, FIFO, device...)  | refuse   |
// | a file the run cannot open for writing (mode, chattr +i)  | refuse   |
// | a file with more than one hard link                       | in place |
// | a directory the run may not write into                    | in place |
// | a directory the file's owner may not write into (the file | in place |
// |   is its own lock, state_lock.h), whoever the run is      |          |
// | a directory marked append-only or immutable (no rename    | in place |
// |   or removal is possible there)                           |          |
// | a file whose owner or group the run cannot give a new one | in place |
// | anything else, no file yet included                       | replace  |
//
// Refusing reports the open's error and keeps the old content. A replacement
// that turns out impossible after all (an attribute the run may not set, a
// file mounted over the path, which cannot be renamed over) falls back to
// rewriting in place.
enum class Way { kRefuse, kInPlace, kReplace };

struct Plan {
  Way way = Way::kReplace;
  int err = 0;                     // why, when refused
  std::string refusal;             // or the trust rule's reason
  UniqueFd file;                   // the old file, open for writing
  std::optional<struct stat> old;  // and what it is
};

Plan Refused(int err) { return {Way::kRefuse, err, "", {}, {}}; }
Plan Refused(std::string refusal) { return {Way::kRefuse, EACCES, std::move(refusal), {}, {}}; }

// The error a path ending in "/" gets: there is no file to write there.
int NamesDirectoryError(const sys::ResolvedPath& target) {
  struct stat st {};
  if (::fstatat(target.dir.get(), target.NameToOpen().c_str(), &st, 0) == 0 || errno == ENOENT) {
    return EISDIR;
  }
  return errno;
}

// The walk's directory as a descriptor that reads (ioctl, fsync): the
// walk's own where it opened it so, else opened again.
class ReadableDirectory {
 public:
  explicit ReadableDirectory(const sys::ResolvedPath& target)
      : reopened_(target.dir_readable ? UniqueFd()
                                      : UniqueFd(::openat(target.dir.get(), ".",
                                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC))),
        fd_(target.dir_readable ? target.dir.get() : reopened_.get()) {}
  int get() const { return fd_; }

 private:
  UniqueFd reopened_;
  int fd_;
};

// Whether the directory is append-only or immutable: as the walk learned
// it, else asked of the directory.
bool DirectoryAppendOnly(const sys::ResolvedPath& target) {
  if (target.dir_sealed) return *target.dir_sealed;
  ReadableDirectory dir(target);
  int flags = 0;
  return dir.get() >= 0 && ::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL));
}

// Whether deciding may make the file: not ahead of the store, when nothing
// may change yet.
enum class Ahead { kNo, kYes };

Plan Decide(const sys::ResolvedPath& target, Ahead ahead) {
  Plan plan;
  int dir = target.dir.get();
  if (target.names_directory) return Refused(NamesDirectoryError(target));
  // Open for writing, without truncating: it refuses special files, a
  // directory (EISDIR) and a file the run may not write. O_CREAT has the
  // kernel apply its protected_regular rule too (which the trust rule
  // covers where the open must make nothing); only a file that vanished
  // since the look is made by it, and replaced like any empty one.
  // Ahead, the walk has only just looked; after a wait for the lock, the
  // run that held it may have replaced the file.
  struct stat seen {};
  bool exists = false;
  if (ahead == Ahead::kNo) {
    exists = ::fstatat(dir, target.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
  } else if (target.found) {
    exists = true;
    seen = *target.found;
  }
  std::optional<sys::UniqueFd> file;
  struct stat st {};
  if (exists) {
    int create = ahead == Ahead::kYes ? 0 : O_CREAT;
    auto opened = sys::OpenPlainFileAt(dir, target.name, O_RDWR | create, 0666, &st, &seen);
    if (opened) {
      file = std::move(*opened);
    } else if (opened.error() != ENOENT || ahead == Ahead::kNo) {
      return Refused(opened.error());
    }
  }
  if (!file) {
    if (auto refusal = target.Refuses(nullptr, sys::Component::kFile)) return Refused(*refusal);
  } else {
    if (auto refusal = target.Refuses(&st, sys::Component::kFile)) return Refused(*refusal);
    plan.file = std::move(*file);
    plan.old = st;
  }
  bool keeps_identity = !plan.old || (plan.old->st_nlink <= 1 &&
                                      sys::MayGiveOwner(plan.old->st_uid, target.trust.run()) &&
                                      sys::MayGiveGroup(plan.old->st_gid));
  bool owners_layout = !plan.old || sys::MayMakeIn(target.trust.directory(), plan.old->st_uid);
  // A directory the run may not write into shows when the new file cannot
  // be made there: the store then falls back to rewriting in place.
  bool may_rename = owners_layout && !DirectoryAppendOnly(target);
  plan.way = keeps_identity && may_rename ? Way::kReplace : Way::kInPlace;
  return plan;
}

// The names of the extended attributes of `fd`, or none where the file
// system has none.
std::vector<std::string> AttributeNames(int fd) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return {};
  std::string list(size_t(size), '\0');
  size = ::flistxattr(fd, list.data(), list.size());
  if (size <= 0) return {};
  std::vector<std::string> names;
  for (size_t at = 0; at < size_t(size);) {
    std::string name(list.c_str() + at);
    at += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

enum class Copied { kNothing, kSome, kFailed };

// Gives `to` exactly the extended attributes of `from` (ACLs, security
// labels, user attributes), as far as the run may set them.
Copied CopyAttributes(int from, int to) {
  std::vector<std::string> wanted = AttributeNames(from);
  std::vector<std::string> inherited = AttributeNames(to);
  if (wanted.empty() && inherited.empty()) return Copied::kNothing;
  for (const std::string& name : inherited) {
    // What the new file inherited (a default ACL, a label) but the old lacks.
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
      ::fremovexattr(to, name.c_str());
    }
  }
  for (const std::string& name : wanted) {
    ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) return Copied::kFailed;
    std::string value(size_t(size), '\0');
    size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0 || ::fsetxattr(to, name.c_str(), value.data(), size_t(size), 0) != 0) {
      return Copied::kFailed;
    }
  }
  return Copied::kSome;
}

enum class Outcome { kDone, kFailed, kCannotReplace };

// The mode a new file is made with: for a first file, what open(O_CREAT,
// 0666) gives there, umask and default ACL applied by the kernel; for a
// named replacement, private until it has the old file's identity; for an
// unnamed one, which no one else can open, the old file's mode already.
enum class Named { kNo, kYes };
mode_t CreationMode(const Plan& plan, Named named) {
  if (!plan.old) return 0666;
  return named == Named::kYes ? 0600 : plan.old->st_mode & 0777;
}

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Gives the new file `fd` what the old one had: owner first, since a change
// of owner clears the set-ID bits, then the extended attributes, then the
// mode, since an ACL sets it too. The set-ID bits come last of all (Fill).
Outcome GiveIdentity(int fd, const Plan& plan) {
  if (!plan.old) return Outcome::kDone;
  const struct stat& old = *plan.old;
  struct stat now {};
  if (sys::FileStatus(fd, &now) != 0) return Outcome::kCannotReplace;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    // Some file systems take a change of owner they cannot make silently.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 || sys::FileStatus(fd, &now) != 0 ||
        now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
      return Outcome::kCannotReplace;
    }
  }
  Copied copied = CopyAttributes(plan.file.get(), fd);
  if (copied == Copied::kFailed) return Outcome::kCannotReplace;
  mode_t mode = old.st_mode & 07777 & ~kSetIdBits;
  bool settled = copied == Copied::kNothing && (now.st_mode & 07777) == mode;
  if (!settled && ::fchmod(fd, mode) != 0) return Outcome::kCannotReplace;
  return Outcome::kDone;
}

// Fills the new file `fd`, which has the old one's identity, with the
// contents, flushed, and last gives it the set-ID bits, which a write by a
// run without CAP_FSETID would clear.
Outcome Fill(int fd, const Plan& plan, std::string_view contents, const std::string& path,
             std::vector<WriteFailure>* failures) {
  sys::DurableWrite written = sys::WriteDurably(fd, contents);
  if (written.write_err != 0) {
    failures->push_back({WriteStep::kWrite, PathErrorText("write", path, written.write_err)});
    return Outcome::kFailed;
  }
  if (written.flush_err != 0) {
    failures->push_back({WriteStep::kClose, PathErrorText("close", path, written.flush_err)});
    return Outcome::kFailed;
  }
  // Without set-ID bits, the owner and mode are as GiveIdentity set them.
  if (!plan.old || !(plan.old->st_mode & kSetIdBits)) return Outcome::kDone;
  const struct stat& old = *plan.old;
  if (::fchmod(fd, old.st_mode & 07777) != 0) return Outcome::kCannotReplace;
  // The kernel drops a set-group-ID bit it will not give.
  struct stat done {};
  if (sys::FileStatus(fd, &done) != 0 || done.st_uid != old.st_uid || done.st_gid != old.st_gid ||
      done.st_mode != old.st_mode) {
    return Outcome::kCannotReplace;
  }
  return Outcome::kDone;
}

// The names a store tries for its new file, one per attempt: the first
// temporary name; where that is taken, the dead temporaries are swept
// (only files no live run can own, so a run without the lock may too), and
// it is tried again where the sweep removed any; then random ones.
class TemporaryNames {
 public:
  TemporaryNames(const sys::ResolvedPath& target, const Plan& plan)
      : target_(target), owner_(plan.old ? plan.old->st_uid : target.trust.run()) {}

  std::string Next() {
    if (++attempts_ == 1) return sys::FirstTemporaryName(target_.name);
    if (attempts_ == 2 && sys::SweepDeadTemporaries(target_.dir.get(), target_.name,
                                                    target_.trust.run(), owner_) > 0) {
      return sys::FirstTemporaryName(target_.name);
    }
    return sys::TemporaryName(target_.name);
  }
  bool Exhausted() const { return attempts_ >= kNameAttempts; }

 private:
  const sys::ResolvedPath& target_;
  uid_t owner_;
  int attempts_ = 0;
};

// Gives the unnamed file `fd` a temporary name beside the target; "" if it
// cannot. The descriptor itself is linked where the kernel lets the process
// that opened it do so (Linux 6.10, or CAP_DAC_READ_SEARCH): a fresh
// process's first look into /proc/self/fd costs it several lookups that
// /proc makes up as they come. Elsewhere the kernel refuses it with ENOENT
// before looking at anything, and /proc names the file.
std::string LinkUnnamed(int fd, const sys::ResolvedPath& target, const Plan& plan) {
  int dir = target.dir.get();
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  bool by_descriptor = true;
  for (TemporaryNames names(target, plan); !names.Exhausted();) {
    std::string name = names.Next();
    if (by_descriptor) {
      if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return name;
      if (errno == EEXIST) continue;
      if (errno != ENOENT) return "";
      by_descriptor = false;
    }
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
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

// A new file without a name beside the target, given the old file's
// identity: no file where the file system makes none, and kCannotReplace
// where the identity cannot be given.
struct Unnamed {
  Outcome outcome = Outcome::kDone;
  UniqueFd fd;
};

Unnamed MakeUnnamed(const sys::ResolvedPath& target, const Plan& plan) {
  Unnamed unnamed;
  unnamed.fd = UniqueFd(::openat(target.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                                 CreationMode(plan, Named::kNo)));
  if (unnamed.fd.valid()) unnamed.outcome = GiveIdentity(unnamed.fd.get(), plan);
  return unnamed;
}

// The new file, filled and named: the unnamed one made `ahead` where there
// is one, else one made now, else one named from the start.
TempFile MakeTemp(const sys::ResolvedPath& target, const Plan& plan, std::optional<Unnamed>& ahead,
                  std::string_view contents, const std::string& path,
                  std::vector<WriteFailure>* failures) {
  int dir = target.dir.get();
  if (!ahead) ahead = MakeUnnamed(target, plan);
  Unnamed& unnamed = *ahead;
  if (unnamed.outcome != Outcome::kDone) return {unnamed.outcome, ""};
  if (unnamed.fd.valid()) {
    Outcome filled = Fill(unnamed.fd.get(), plan, contents, path, failures);
    if (filled != Outcome::kDone) return {filled, ""};
    std::string name = LinkUnnamed(unnamed.fd.get(), target, plan);
    if (!name.empty()) return {Outcome::kDone, name};
  }
  int err = EEXIST;
  for (TemporaryNames names(target, plan); !names.Exhausted() && err == EEXIST;) {
    std::string name = names.Next();
    UniqueFd fd(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                         CreationMode(plan, Named::kYes)));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    Outcome filled = GiveIdentity(fd.get(), plan);
    if (filled == Outcome::kDone) filled = Fill(fd.get(), plan, contents, path, failures);
    if (filled == Outcome::kDone) return {filled, name};
    ::unlinkat(dir, name.c_str(), 0);
    return {filled, ""};
  }
  // Not allowed after all: rewriting in place is for that. Any other reason
  // (no space, no inodes, read-only) fails the store.
  if (err == EACCES || err == EPERM) return {Outcome::kCannotReplace, ""};
  failures->push_back({WriteStep::kOpen, PathErrorText("open", path, err)});
  return {Outcome::kFailed, ""};
}

Outcome Replace(const sys::ResolvedPath& target, const Plan& plan, std::optional<Unnamed>& ahead,
                std::string_view contents, const std::string& path,
                std::vector<WriteFailure>* failures) {
  TempFile temp = MakeTemp(target, plan, ahead, contents, path, failures);
  if (temp.outcome != Outcome::kDone) return temp.outcome;
  int dir = target.dir.get();
  if (sys::RenameAt(dir, temp.name.c_str(), dir, target.name.c_str()) != 0) {
    ::unlinkat(dir, temp.name.c_str(), 0);
    return Outcome::kCannotReplace;  // a file mounted over the path, most likely
  }
  // Make the rename itself durable; the new content is already in place.
  ReadableDirectory sync(target);
  if (sync.get() >= 0) ::fsync(sync.get());
  return Outcome::kDone;
}

// Space for `size` bytes, so that writing them cannot run out of it.
int Reserve(int fd, size_t size) {
  if (size == 0 || ::fallocate(fd, 0, 0, off_t(size)) == 0) return 0;
  if (errno != EOPNOTSUPP) return errno;
  return ::posix_fallocate(fd, 0, off_t(size));
}

std::vector<WriteFailure> RewriteInPlace(const sys::ResolvedPath& target, Plan plan,
                                         std::string_view contents, const std::string& path) {
  if (!plan.file.valid()) {
    auto fd = sys::OpenPlainFileAt(target.dir.get(), target.name, O_RDWR | O_CREAT, 0666);
    if (!fd) return {{WriteStep::kOpen, PathErrorText("open", path, fd.error())}};
    plan.file = std::move(*fd);
  }
  std::vector<WriteFailure> failures;
  int fd = plan.file.get();
  int err = Reserve(fd, contents.size());
  if (err == 0) err = sys::WriteAll(fd, contents);
  if (err == 0 && ::ftruncate(fd, off_t(contents.size())) != 0) err = errno;
  if (err != 0) failures.push_back({WriteStep::kWrite, PathErrorText("write", path, err)});
  // A write without CAP_FSETID has cleared them.
  if (plan.old && (plan.old->st_mode & kSetIdBits)) ::fchmod(fd, plan.old->st_mode & 07777);
  if (int close_err = plan.file.Close()) {
    failures.push_back({WriteStep::kClose, PathErrorText("close", path, close_err)});
  }
  return failures;
}

}  // namespace

WriteFailure WalkFailure(const sys::ResolveFailure& failure, const std::string& path) {
  if (!failure.refusal.empty() || failure.dir.empty()) {
    return {WriteStep::kOpen, sys::PathFailureText("open", path, failure.err, failure.refusal)};
  }
  return {WriteStep::kMkdir, PathErrorText("mkdir", failure.dir, failure.err)};
}

std::vector<WriteFailure> WriteFileSafely(const std::string& path, std::string_view contents) {
  auto target = sys::ResolvePath(path, sys::MissingDirectories::kCreate);
  if (!target) return {WalkFailure(target.error(), path)};
  PreparedWrite nothing_ahead;
  return WriteFileAt(*target, path, contents, nothing_ahead);
}

struct PreparedWrite::Ready {
  Plan plan;
  std::optional<Unnamed> unnamed;  // the replacement, where it was made ahead
};

PreparedWrite::PreparedWrite() = default;
PreparedWrite::PreparedWrite(PreparedWrite&&) noexcept = default;
PreparedWrite& PreparedWrite::operator=(PreparedWrite&&) noexcept = default;
PreparedWrite::~PreparedWrite() = default;

const struct stat* PreparedWrite::old_status() const {
  if (!ready_ || ready_->plan.way == Way::kRefuse || !ready_->plan.file.valid()) return nullptr;
  const std::optional<struct stat>& old = ready_->plan.old;
  return old ? &*old : nullptr;
}

int PreparedWrite::old_file() const { return old_status() ? ready_->plan.file.get() : -1; }

PreparedWrite PrepareWrite(const sys::ResolvedPath& target) {
  PreparedWrite prepared;
  prepared.ready_ = std::make_unique<PreparedWrite::Ready>();
  PreparedWrite::Ready& ready = *prepared.ready_;
  ready.plan = Decide(target, Ahead::kYes);
  if (ready.plan.way == Way::kReplace) ready.unnamed = MakeUnnamed(target, ready.plan);
  return prepared;
}

std::vector<WriteFailure> WriteFileAt(const sys::ResolvedPath& target, const std::string& path,
                                      std::string_view contents, PreparedWrite& prepared) {
  if (!prepared.ready_) {
    prepared.ready_ = std::make_unique<PreparedWrite::Ready>();
    prepared.ready_->plan = Decide(target, Ahead::kNo);
  }
  PreparedWrite::Ready& ready = *prepared.ready_;
  Plan& plan = ready.plan;
  if (plan.way == Way::kRefuse) {
    return {{WriteStep::kOpen, sys::PathFailureText("open", path, plan.err, plan.refusal)}};
  }
  std::vector<WriteFailure> failures;
  if (plan.way == Way::kReplace &&
      Replace(target, plan, ready.unnamed, contents, path, &failures) != Outcome::kCannotReplace) {
    return failures;
  }
  return RewriteInPlace(target, std::move(plan), contents, path);
}

}  // namespace valmond::internal
