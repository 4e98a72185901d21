// The one rule for what a run may take, or make, at a path an operator
// gives. valmond often runs as root at paths other users can reach; the rule
// keeps any of them from steering it to a file that is not the path's own.
//
// Walking a path from "/" (or the working directory), a run trusts what it
// meets as long as:
//
// 1. Once the walk has entered a directory that belongs to a user other
//    than root, everything further belongs to that same user: directories,
//    links, the file, and wherever a link or ".." leads (even back to "/").
//    That user could have put anything there, so nothing else is taken.
// 2. In a directory that is sticky and world-writable (/tmp), a link or an
//    existing file is taken only when it belongs to the run's user or to the
//    directory's owner, as the kernel's protected_symlinks and
//    protected_regular rules say, whatever the host's sysctls say.
// 3. A file with more than one hard link is taken only from a directory that
//    no user but root and the run's user can write into: anywhere else,
//    someone may have linked another user's file there.
// 4. A run makes nothing that rule 1 would refuse on the next run: no file
//    or directory inside a directory of a user other than root and itself.
//    (The lock beside that user's own file is made for that user.)
//
// Whatever is refused is neither read nor written.
#ifndef VALMOND_PKG_SYS_TRUST_H_
#define VALMOND_PKG_SYS_TRUST_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace valmond::sys {

// What the walk meets, for the parts of the rule that differ by kind.
enum class Component {
  kDirectory,  // entered on the way (or "/" and ".." reached again)
  kLink,       // a symbolic link about to be followed
  kFile,       // the file the walk ends on, about to be read or written
  kLock,       // a lock file: also a regular file with a single link
};

// Where a walk stands with respect to the rule. Starts at a directory and
// moves down one directory at a time.
class Trust {
 public:
  // The walk starts (or, through an absolute link, starts again) at `dir`,
  // whose path is `text` ("" for the working directory).
  Trust(const struct stat& dir, std::string_view text);

  // nullopt if `st`, named `text` and met in the current directory, may be
  // taken as `kind`; otherwise what an operator reads in the log: the
  // component, whose it is, and what to do instead.
  std::optional<std::string> Refuses(const struct stat& st, std::string_view text,
                                     Component kind) const;

  // nullopt if the run may make `text` (a file or directory) in the current
  // directory for itself; otherwise why not (rule 4).
  std::optional<std::string> RefusesToMake(std::string_view text) const;

  // The user that whatever is made here must belong to, for rule 1 to take
  // it on the next run: the owner of the tree the walk is in, or this run's
  // user.
  uid_t OwnerForNew() const;

  // Moves into the directory `dir` (already checked with Refuses).
  void Enter(const struct stat& dir, std::string_view text);

 private:
  struct stat dir_ {};
  std::string dir_text_;
  std::optional<uid_t> tree_owner_;  // set once a directory not root's is entered
  std::string tree_text_;            // that directory
};

// The directory's path as a record shows it: "the working directory" for "".
std::string ShownDirectory(std::string_view text);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_TRUST_H_
