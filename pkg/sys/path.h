// Path handling shared by everything that opens files at paths an operator
// gives: splitting paths, and following symbolic links the way the kernel's
// protected_symlinks rule would, whatever the host's sysctl says.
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

// The last part of `path`: "a/b/c" -> "c".
std::string BasePart(std::string_view path);

// `name` inside `dir` ("" meaning the working directory).
std::string JoinPath(std::string_view dir, std::string_view name);

// The file that opening `path` reaches: `path` itself, or where its chain of
// symbolic links ends (which need not exist). A link in a directory that is
// both sticky and world-writable is followed only when it belongs to the
// effective user or to the directory's owner, so that a link planted in a
// shared directory by someone else never redirects us. Fails with EACCES
// for such a link and with ELOOP for a chain of more than 40 links. Only the
// last part of each path is looked at; the directories above it are left to
// the kernel.
std::expected<std::string, int> FollowLinks(const std::string& path);

// Opens `path` with `flags` (and `mode` when creating) without following a
// link at its last part and without blocking, for a file that must be a
// regular one: a FIFO, socket or device fails with kNotRegularFile and is
// not even opened where it can be told beforehand, so that opening it never
// hangs or wakes a device. A directory opens (reading it fails with EISDIR).
// Returns the descriptor or an errno value.
std::expected<UniqueFd, int> OpenPlainFile(const std::string& path, int flags, int mode = 0);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_PATH_H_
