// Writing a whole small file so that it is never seen, or left, half written.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_
#define VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_

#include <string>
#include <string_view>
#include <vector>

namespace valmond::internal {

enum class WriteStep { kMkdir, kOpen, kWrite, kClose };

struct WriteFailure {
  WriteStep step;
  std::string text;  // e.g. "write /run/x.json: no space left on device"
};

// Creates the missing directories of `path` (mode 0700 less the umask), then
// writes `contents` to a new file beside the target, flushes it and renames
// it over the target, so that readers and crashes see the old file or the
// new one.
//
// The target is `path`, or the file a symbolic link at `path` leads to where
// sys::FollowLinks allows; a refused link, a link loop and anything but a
// regular file (a directory, FIFO, socket or device) fail the write and are
// left as they are. The target keeps its mode and owner; a new file gets
// 0666 less the umask. When no new file can be made in a writable directory
// (no space, no inodes), the write fails and the old file stays whole.
//
// Only where a replacement is impossible (the directory is not writable for
// us, the owner could not be kept, the target is a mount point) is the
// target rewritten in place: its new length is reserved first, so a full
// disk fails the write before a byte of the old content changes. A kill in
// the middle of that rewrite can still leave it cut.
//
// Temporary files are named ".<name>.<pid>.<random>"; those of runs that
// are gone are removed. Callers serialize runs over one file (StateLock),
// so that only a dead run's temporaries match.
//
// Returns the failures in the order they happened, each naming `path` as
// given; empty on success.
std::vector<WriteFailure> WriteFileSafely(const std::string& path, std::string_view contents);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_
