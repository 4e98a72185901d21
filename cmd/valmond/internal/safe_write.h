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
// writes `contents` to a new file beside the target and renames it over the
// target, so that readers and crashes see the old file or the new one. The
// target is `path`, or the file a symbolic link at `path` leads to; it keeps
// its mode and owner, and a new file gets 0666 less the umask. Where a
// replacement cannot be made (no write access to the directory, a mount
// point, another file system), the target is truncated and rewritten in
// place instead. Returns the failures in the order they happened, each
// naming `path` as given; empty on success. After a failure the old content
// is intact unless the in-place rewrite was under way.
std::vector<WriteFailure> WriteFileSafely(const std::string& path, std::string_view contents);

// The directory part of `path` ("" when it has none): "a/b/c" -> "a/b",
// "/c" -> "/", "c" -> "".
std::string DirectoryPart(std::string_view path);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_SAFE_WRITE_H_
