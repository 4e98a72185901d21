// The one rule for what a run may take, or make, at a path an operator
// gives. valmond often runs as root at paths other users can reach; the rule
// keeps any of them from steering it to a file that is not the path's own.
// It asks who could have put each step of the path there: whoever may write
// the directory the step sits in.
//
// The trusted writers of a run are root and the run's user. Walking a path
// from "/" (or the working directory), a run takes each directory, link and
// file it meets in a directory D as follows:
//
// 1. D is written by its owner alone (no group or other write bit; an ACL
//    shows in the group bits as its mask), and that owner is root or the
//    run's user: whatever is there is taken, whoever owns it.
// 2. D is written by its owner alone, and that owner is one other user U: U
//    could have put anything there, so from D on the walk takes only what U
//    owns, wherever a link or ".." leads (even back to "/").
// 3. D is sticky and others may write into it (/tmp): only what belongs to
//    root, the run's user or D's owner is taken, directories included: no
//    one else could have put it there (the kernel's protected_* rules,
//    whatever the host's sysctls say).
// 4. D is not sticky and others may write into it: nothing is taken from it.
// 5. A regular file or symbolic link with more than one hard link is taken
//    only from a D of rule 1: anywhere else, someone may have linked another
//    user's file there.
// 6. A run makes nothing that it or another rightful run would refuse next
//    time: nothing below a directory of rule 2 or in one of rule 4. (The
//    lock beside that user's own file is made for that user.)
//
// Whatever is refused is neither read nor written. No other file decides
// what is trusted.
//
// One more row, for a directory a run only writes its own file into (the
// textfile collector's directory of valmond-textfile):
//
// 7. A directory that belongs to root and that no one but root may write is
//    taken as the last step of such a path, in a directory its owner alone
//    writes, even where rule 2 would refuse it (Debian's
//    /var/lib/prometheus/node-exporter, root's, in the prometheus user's
//    /var/lib/prometheus). That user can have moved it there from within
//    its own tree, never made it, nor written into it; a link there is
//    still followed only by rule 2. In a directory others may write into,
//    rules 3 and 4 hold.
#ifndef VALMOND_PKG_SYS_TRUST_H_
#define VALMOND_PKG_SYS_TRUST_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
  // The walk of a run of user `run` starts at `dir`, whose path is `text`
  // ("" for the working directory).
  Trust(const struct stat& dir, std::string_view text, uid_t run = ::geteuid());

  // nullopt if `st`, named `text` and met in the current directory, may be
  // taken as `kind`; otherwise what an operator reads in the log: the
  // component, whose it is, who else may write there, and what to do.
  std::optional<std::string> Refuses(const struct stat& st, std::string_view text,
                                     Component kind) const;

  // nullopt if the run may make `text` (a file or directory) in the current
  // directory for itself; otherwise why not (rule 6).
  std::optional<std::string> RefusesToMake(std::string_view text) const;

  // The user that whatever is made here must belong to, for rule 2 to take
  // it on the next run: the owner of the tree the walk is in, or this run's
  // user.
  uid_t OwnerForNew() const;

  // Moves into the directory `dir` (already checked with Refuses).
  void Enter(const struct stat& dir, std::string_view text);

  // nullopt if the run may write a file of its own, `file`, in `dir`, met
  // in the current directory as `text`: rule 7, else `dir` taken as a
  // directory and the file made there (rule 6); otherwise why not.
  std::optional<std::string> RefusesToWriteIn(const struct stat& dir, std::string_view text,
                                              std::string_view file) const;

  // The directory the walk stands in.
  const struct stat& directory() const { return dir_; }

  // The run's user, asked once for the walk.
  uid_t run() const { return run_; }

  // Whether no one but root and the run's user may change the names in the
  // directory the walk stands in (its owner is one of them and writes it
  // alone, and no other user's tree was entered): a walk may look up a
  // step below it by its whole path while that holds of every directory
  // on the way.
  bool OnlyTrustedWrite() const;

 private:
  bool Trusted(uid_t uid) const { return uid == 0 || uid == run_; }

  uid_t run_;
  struct stat dir_ {};
  std::string dir_text_;
  std::optional<uid_t> tree_owner_;  // set once a directory of rule 2 is entered
  std::string tree_text_;            // that directory
};

// Whether `user` may add names to `dir`, as its mode tells: root always;
// its owner where the owner may write it; anyone where its group or others
// may. (A directory open to others is refused by the rule anyway.)
bool MayMakeIn(const struct stat& dir, uid_t user);

// The directory's path as a record shows it: "the working directory" for "".
std::string ShownDirectory(std::string_view text);

// A file's permission bits as a record shows them: "0755", "1777".
std::string ModeText(mode_t mode);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_TRUST_H_
