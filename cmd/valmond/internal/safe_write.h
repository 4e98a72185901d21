// Writing a whole small file so that it is never seen, or left, half
// written, and keeps everything the file it replaces had.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_
#define VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sys/path.h"

namespace valmond::internal {

enum class WriteStep { kMkdir, kOpen, kWrite, kClose };

struct WriteFailure {
  WriteStep step;
  std::string text;  // e.g. "write /run/x.json: no space left on device"
};

// Creates the missing directories of `path` (mode 0700 less the umask), then
// writes `contents` there, by one of three ways chosen up front (the table
// in safe_write.cpp):
//
// - replace: a new file beside the target, given the target's owner, group,
//   mode and extended attributes (ACLs and security labels too), flushed and
//   renamed over it, so that readers and crashes see the old file or the
//   new one;
// - rewrite in place, where a replacement would lose something (a second
//   hard link) or cannot be made (a directory the run may not write into,
//   an owner it cannot give): the new length is reserved first, so a full
//   disk fails the write before a byte of the old content changes, though
//   a kill in the middle can leave the file cut;
// - refuse, keeping the old content: anything but a regular file, or a file
//   the run may not open for writing.
//
// Before all of these come the trust rule's rows (sys/trust.h): a file it
// refuses to take, or to let the run make, is refused.
//
// Symbolic links on the way are followed as sys::ResolvePath allows. The
// temporary file is named by TemporaryName (pkg/sys/side_files.h); callers hold the
// StateLock, which clears those of dead runs.
//
// Returns the failures in the order they happened, each naming `path` as
// given (or, for kMkdir, the directory that failed); empty on success.
std::vector<WriteFailure> WriteFileSafely(const std::string& path, std::string_view contents);

// A write made ready before its contents are known: the way decided and,
// for a replacement, the new file made without a name and given the old
// one's identity. Nothing anyone can see has changed, and nothing is
// reported, until WriteFileAt; one dropped unused leaves no trace.
class PreparedWrite {
 public:
  PreparedWrite();
  PreparedWrite(PreparedWrite&&) noexcept;
  PreparedWrite& operator=(PreparedWrite&&) noexcept;
  ~PreparedWrite();

  // The file to be replaced or rewritten, as it was opened for writing and
  // taken by the trust rule when the write was readied; null (and -1)
  // where none was. Read it with pread, so the write still starts at 0.
  const struct stat* old_status() const;
  int old_file() const;

 private:
  friend PreparedWrite PrepareWrite(const sys::ResolvedPath& target);
  friend std::vector<WriteFailure> WriteFileAt(const sys::ResolvedPath& target,
                                               const std::string& path, std::string_view contents,
                                               PreparedWrite& prepared);
  struct Ready;
  std::unique_ptr<Ready> ready_;  // null: nothing done ahead
};

// Readies a write at `target` while the run waits for something else; the
// file and its directory are taken as they are then, and must not change
// meanwhile (the caller holds the StateLock).
PreparedWrite PrepareWrite(const sys::ResolvedPath& target);

// The same, at `target`, which a walk of `path` ended on, going on from
// `prepared` where that was readied there. The descriptors the write used
// stay in `prepared` until it goes: a run that keeps it to its end spares
// the calls that close them.
std::vector<WriteFailure> WriteFileAt(const sys::ResolvedPath& target, const std::string& path,
                                      std::string_view contents, PreparedWrite& prepared);

// The failure to report for a walk of `path` that failed.
WriteFailure WalkFailure(const sys::ResolveFailure& failure, const std::string& path);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_
