// Path handling shared by everything that opens files at paths an operator
// gives: walking a path one directory at a time, following symbolic links
// the way the kernel's protected_symlinks rule would (whatever the host's
// sysctl says), and opening what must be a regular file.
#ifndef VALMOND_PKG_SYS_PATH_H_
#define VALMOND_PKG_SYS_PATH_H_

#include <expected>
#include <string>
#include <string_view>

#include "pkg/sys/unique_fd.h"

namespace valmond::sys {

// The directory part of `path` ("" when it has none): "a/b/c" -> "a/b",
// "/c" -> "/", "c" -> "".
std::string DirectoryPart(std::string_view path);

// `name` inside `dir` ("" meaning the working directory).
std::string JoinPath(std::string_view dir, std::string_view name);

// A path taken apart: the directory that holds its last part, held open, and
// that part's name. Everything done at the path afterwards is done relative
// to `dir`, so nothing renamed or planted above it later can redirect it.
struct ResolvedPath {
  UniqueFd dir;          // an O_PATH descriptor of the directory
  std::string dir_text;  // the directory as a path ("" for the working directory)
  std::string name;      // the last part; never a symbolic link, need not exist
};

struct ResolveFailure {
  int err;
  // Where it failed: the directory that could not be entered or made, or ""
  // when a symbolic link was refused (the rule above, or more than 40).
  std::string dir;
};

enum class MissingDirectories { kFail, kCreate };

// Walks `path` from the root or the working directory one part at a time.
// A symbolic link anywhere on the way, the last part included, is followed
// only where protected_symlinks would allow it: in a directory that is both
// sticky and world-writable, only a link of the effective user or of the
// directory's owner. A refused link fails with EACCES, more than 40 links
// with ELOOP. With kCreate, missing directories are made (mode 0700 less the
// umask), one after the other; one made by someone else meanwhile is used.
// A path of PATH_MAX bytes or more fails with ENAMETOOLONG, as the kernel
// would refuse it, and nothing is made.
std::expected<ResolvedPath, ResolveFailure> ResolvePath(const std::string& path,
                                                        MissingDirectories missing);

// Opens `name` in `dir` with `flags` (and `mode` when creating) without
// following a link and without blocking, for a file that must be a regular
// one: a FIFO, socket or device fails with kNotRegularFile and is not even
// opened where it can be told beforehand, so that opening it never hangs or
// wakes a device. A directory opens (reading it fails with EISDIR). Returns
// the descriptor or an errno value.
std::expected<UniqueFd, int> OpenPlainFileAt(int dir, const std::string& name, int flags,
                                             int mode = 0);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_PATH_H_
