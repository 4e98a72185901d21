#include "cmd/valmond/internal/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/safe_write.h"
#include "cmd/valmond/internal/state_json.h"
#include "pkg/sys/path.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {
namespace {

constexpr size_t kMaxReadChunk = size_t{64} * 1024;
constexpr size_t kMinReadChunk = 512;

// A read buffer the size of the file (and one byte more, so that the end
// shows in the same read), within bounds: a state file is a few hundred
// bytes, and a buffer of 64 KiB would cost more than reading it.
size_t ReadChunkFor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return kMinReadChunk;
  return std::clamp(size_t(st.st_size) + 1, kMinReadChunk, kMaxReadChunk);
}

std::string_view StoreFailureMessage(WriteStep step) {
  switch (step) {
    case WriteStep::kMkdir:
      return "failed to create intermediate directories for the state file";
    case WriteStep::kOpen:
      return "failed to create state file";
    case WriteStep::kWrite:
      return "failed to marshal state";
    case WriteStep::kClose:
      return "failed to properly close state file";
  }
  return "failed to store state";
}

// The state file at `path` (or where a link the rule allows leads), opened
// for reading, or the errno value that opening it failed with.
std::expected<sys::UniqueFd, int> OpenForReading(const std::string& path) {
  auto target = sys::ResolvePath(path, sys::MissingDirectories::kFail);
  if (!target) return std::unexpected(target.error().err);
  return sys::OpenPlainFileAt(target->dir.get(), target->name, O_RDONLY);
}

// Reads the counters, or the text of why they cannot be read. Memory running
// out (a file holding one enormous name) is such a failure, not the end of
// the run.
std::expected<std::optional<Counters>, std::string> ReadCounters(int fd, const std::string& path) {
  try {
    size_t size = ReadChunkFor(fd);
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    ChunkSource read_chunk = [&]() -> std::expected<std::string_view, std::string> {
      for (;;) {
        ssize_t n = ::read(fd, buffer.get(), size);
        if (n >= 0) return std::string_view(buffer.get(), size_t(n));
        if (errno != EINTR) return std::unexpected(sys::PathErrorText("read", path, errno));
      }
    };
    return UnmarshalState(read_chunk);
  } catch (const std::bad_alloc&) {
    return std::unexpected(sys::PathErrorText("read", path, ENOMEM));
  }
}

}  // namespace

State newState() { return State{}; }

State LoadStateFrom(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) {
    Logger.Error(sys::PathErrorText("open", path, fd.error()), "failed to load state");
    return newState();
  }
  auto counters = ReadCounters(fd->get(), path);
  if (!counters) {
    Logger.Error(counters.error(), "failed to unmarshal state");
    return newState();
  }
  // A file that names no counter map starts from an empty one.
  std::optional<Counters>& units = *counters;
  State state = newState();
  if (units) state.Units = std::move(*units);
  return state;
}

void StoreTo(const State& state, const std::string& path) {
  std::vector<WriteFailure> failures;
  try {
    failures = WriteFileSafely(path, MarshalState(state.Units));
  } catch (const std::bad_alloc&) {
    failures = {{WriteStep::kWrite, sys::PathErrorText("write", path, ENOMEM)}};
  }
  for (const WriteFailure& failure : failures) {
    Logger.Error(failure.text, StoreFailureMessage(failure.step));
  }
}

}  // namespace valmond::internal
