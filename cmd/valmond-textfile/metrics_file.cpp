/*
 * Replaces one metrics file in a directory by a single rename. OpenDirectory resolves and vets the
 * directory and hands back a descriptor for it; WriteMetricsFile then makes, fills and renames a
 * temporary file relative to that descriptor, so the path is not walked a second time. Once the
 * temporary file exists, the first failing step leaves its errno in one variable, which skips the
 * later steps and leads to the removal.
 */
#include "cmd/valmond-textfile/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/sys/file_status.h"
#include "pkg/sys/path.h"
#include "pkg/sys/rename.h"
#include "pkg/sys/side_files.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/trust.h"
#include "pkg/sys/unique_fd.h"
#include "pkg/sys/write_all.h"

namespace valmond::plugin {
namespace {

// The directory `path` names, walked under the trust rule and held open.
std::expected<sys::UniqueFd, std::string> OpenDirectory(const std::string& path) {
  auto walked = sys::ResolvePath(path, sys::MissingDirectories::kFail);
  if (!walked) {
    return std::unexpected(
        sys::PathFailureText("open", path, walked.error().err, walked.error().refusal));
  }
  const std::optional<struct stat>& found = walked->found;
  if (!found) return std::unexpected(sys::PathErrorText("open", path, ENOENT));
  const struct stat& st = *found;
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sys::PathErrorText("open", path, ENOTDIR));
  if (auto refusal = walked->trust.RefusesToWriteIn(st, path, kMetricsFile)) {
    return std::unexpected(sys::PathRefusalText("open", path, *refusal));
  }
  // O_PATH needs no read permission on the directory itself, and O_DIRECTORY with O_NOFOLLOW turns
  // away a link put at the name after the walk.
  sys::UniqueFd dir(::openat(walked->dir.get(), walked->name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!dir.valid() || sys::FileStatus(dir.get(), &opened) != 0) {
    return std::unexpected(sys::PathErrorText("open", path, errno));
  }
  // Swapped since the look: taken only as it was judged.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return std::unexpected(sys::PathErrorText("open", path, EAGAIN));
  }
  return dir;
}

}  // namespace

std::expected<void, std::string> WriteMetricsFile(const std::string& directory,
                                                  std::string_view text) {
  std::string path = sys::JoinPath(directory, kMetricsFile);
  auto dir = OpenDirectory(directory);
  if (!dir) return std::unexpected(dir.error());
  // An O_PATH descriptor serves openat and renameat2 as a directory.
  std::string temp = sys::TemporaryName(kMetricsFile);
  // O_EXCL fails on a name already taken, so the unlink below is reached only when this call made
  // the file.
  sys::UniqueFd fd(::openat(dir->get(), temp.c_str(),
                            O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(sys::PathErrorText("open", path, errno));
  int err = sys::WriteAll(fd.get(), text);
  // From here on err is 0 or an errno value.
  if (err == sys::kShortWrite) err = EIO;
  // Unlike the mode given to openat, fchmod is not cut down by the umask.
  if (err == 0 && ::fchmod(fd.get(), 0644) != 0) err = errno;
  if (err == 0) err = fd.Close();
  // The rename replaces whatever stands at the name, a link too, without
  // following it.
  if (err == 0 &&
      sys::RenameAt(dir->get(), temp.c_str(), dir->get(), std::string(kMetricsFile).c_str()) != 0) {
    err = errno;
  }
  // After the rename the temporary name is gone, so only failures go on to the unlink.
  if (err == 0) return {};
  ::unlinkat(dir->get(), temp.c_str(), 0);
  return std::unexpected(sys::PathErrorText("write", path, err));
}

}  // namespace valmond::plugin
