#include "pkg/sys/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pkg/sys/sys_error.h"

namespace valmond::sys {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

// Whether the kernel's protected_symlinks rule lets us follow `link`.
bool IsPlain(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

bool MayFollow(const std::string& link, const struct stat& link_stat) {
  if (link_stat.st_uid == ::geteuid()) return true;
  std::string dir = DirectoryPart(link);
  struct stat dir_stat {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &dir_stat) != 0) return false;
  bool shared = (dir_stat.st_mode & S_ISVTX) && (dir_stat.st_mode & S_IWOTH);
  return !shared || link_stat.st_uid == dir_stat.st_uid;
}

}  // namespace

std::string DirectoryPart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string BasePart(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  return joined.append(name);
}

std::expected<std::string, int> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int links = 0;; links++) {
    struct stat st {};
    // Anything but a link, or nothing at all: opening it tells the rest.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (links == kMaxLinks) return std::unexpected(ELOOP);
    if (!MayFollow(current, st)) return std::unexpected(EACCES);
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n <= 0) return std::unexpected(n < 0 ? errno : ENOENT);
    if (size_t(n) == sizeof target) return std::unexpected(ENAMETOOLONG);
    std::string next(target, size_t(n));
    current = next.front() == '/' ? next : JoinPath(DirectoryPart(current), next);
  }
}

std::expected<UniqueFd, int> OpenPlainFile(const std::string& path, int flags, int mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !IsPlain(st.st_mode)) {
    return std::unexpected(kNotRegularFile);
  }
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(errno);
  // It may have been swapped since the look above.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!IsPlain(st.st_mode)) return std::unexpected(kNotRegularFile);
  return fd;
}

}  // namespace valmond::sys
