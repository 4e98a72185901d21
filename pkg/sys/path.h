// Path handling shared by everything that opens files at paths an operator
// gives: walking a path one directory at a time under the trust rule
// (trust.h), and opening what must be a regular file.
#ifndef VALMOND_PKG_SYS_PATH_H_
#define VALMOND_PKG_SYS_PATH_H_

#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/sys/trust.h"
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
  UniqueFd dir;          // the directory: opened for reading, else O_PATH
  std::string dir_text;  // the directory as a path ("" for the working directory)
  std::string name;      // the last part; never a symbolic link, need not exist
  bool names_directory;  // the path ended in "/": `name` must be a directory
  Trust trust;           // where the walk ended, for taking or making `name`
  bool dir_readable;     // `dir` reads (fsync, ioctl, a listing), not only O_PATH
  // What `name` was when the walk looked (nullopt: nothing there then). It
  // may have changed since: only what was opened is judged.
  std::optional<struct stat> found;
  // Whether `dir` is append-only or immutable, so that nothing can be
  // renamed into it, where the file system said so when the walk looked.
  std::optional<bool> dir_sealed;

  // `name` as a path, for records.
  std::string Shown() const;
  // `name` as the kernel should look it up: with the final "/" where given.
  std::string NameToOpen() const;
  // What the walk found at `name`, for OpenPlainFileAt; null for a path
  // ending in "/", whose name is looked up as a directory.
  const struct stat* Seen() const { return found && !names_directory ? &*found : nullptr; }
  // Opens `name` with `flags` as OpenPlainFileAt does, and has the trust
  // rule judge what was opened as the file the walk ends on: a refusal
  // fails with EACCES and the rule's text. `opened` gets its status.
  std::expected<UniqueFd, struct ResolveFailure> OpenFile(int flags, struct stat* opened) const;
  // Why the trust rule refuses taking `name` (found with status `st`) as
  // `kind`, or making it where `st` is null; nullopt where it does not.
  std::optional<std::string> Refuses(const struct stat* st, Component kind) const;
};

struct ResolveFailure {
  int err;
  // Where it failed: the directory that could not be entered or made, or ""
  // when a symbolic link could not be followed (more than 40, say).
  std::string dir;
  // Why the trust rule refused a component, when it did (err is EACCES).
  std::string refusal;

  // Whether the walk stopped only at a directory that does not exist yet.
  bool MissingDirectory() const { return err == ENOENT && refusal.empty() && !dir.empty(); }
};

enum class MissingDirectories { kFail, kCreate };

// Walks `path` from the root or the working directory one part at a time,
// every directory entered and every symbolic link followed (the last part
// included) checked by the trust rule; a refusal fails with EACCES and the
// rule's text, more than 40 links with ELOOP. With kCreate, missing
// directories are made (mode 0700 less the umask), one after the other,
// where the rule allows the run to make them; one made by someone else
// meanwhile is used if the rule takes it.
// A path of PATH_MAX bytes or more fails with ENAMETOOLONG, as the kernel
// would refuse it, and nothing is made.
std::expected<ResolvedPath, ResolveFailure> ResolvePath(const std::string& path,
                                                        MissingDirectories missing);

// Opens `name` in `dir` with `flags` (and `mode` when creating) without
// following a link and without blocking, for a file that must be a regular
// one: a FIFO, socket or device fails with kNotRegularFile and is not even
// opened where it can be told beforehand, so that opening it never hangs or
// wakes a device. A directory opens (reading it fails with EISDIR). Returns
// the descriptor or an errno value; `opened`, where given, gets the status
// of what was opened. `seen`, where given, is what the caller found at the
// name just before (ResolvedPath::found): it is not looked at again.
std::expected<UniqueFd, int> OpenPlainFileAt(int dir, const std::string& name, int flags,
                                             int mode = 0, struct stat* opened = nullptr,
                                             const struct stat* seen = nullptr);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_PATH_H_
