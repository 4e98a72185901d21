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
#include "pkg/sys/trust.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {
namespace {

constexpr size_t kMaxReadChunk = size_t{64} * 1024;
constexpr size_t kMinReadChunk = 512;

// A read buffer the size of the file (and one byte more, so that the end
// shows in the same read), within bounds: a state file is a few hundred
// bytes, and a buffer of 64 KiB would cost more than reading it.
size_t ReadChunkFor(const struct stat& st) {
  if (st.st_size < 0) return kMinReadChunk;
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

constexpr std::string_view kLoadFailed = "failed to load state";

StateFailure LoadFailure(std::string error, bool no_file = false) {
  return {std::string(kLoadFailed), std::move(error), no_file};
}

// The state file, opened for reading (`st` gets its status), or why it is
// not.
std::expected<sys::UniqueFd, StateFailure> OpenForReading(const StatePath& path, struct stat* st) {
  if (!path.walked) {
    const sys::ResolveFailure& failure = path.walked.error();
    return std::unexpected(
        LoadFailure(sys::PathFailureText("open", path.text, failure.err, failure.refusal),
                    failure.MissingDirectory()));
  }
  const sys::ResolvedPath& target = *path.walked;
  auto fd = target.OpenFile(O_RDONLY, st);
  if (fd) return std::move(*fd);
  sys::ResolveFailure failed = std::move(fd.error());
  if (failed.err == ENOENT) {
    // Said now, since the store will refuse to make it.
    failed.refusal = target.Refuses(nullptr, sys::Component::kFile).value_or("");
  }
  return std::unexpected(
      LoadFailure(sys::PathFailureText("open", path.text, failed.err, failed.refusal),
                  failed.err == ENOENT && failed.refusal.empty()));
}

// Reads the counters, or the text of why they cannot be read. Memory running
// out (a file holding one enormous name) is such a failure, not the end of
// the run.
std::expected<std::optional<Counters>, std::string> ReadCounters(int fd, const struct stat& st,
                                                                 const std::string& path) {
  try {
    size_t size = ReadChunkFor(st);
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    // Read from where the file begins, whoever opened it, and leave its
    // offset where a rewrite in place starts.
    off_t offset = 0;
    ChunkSource read_chunk = [&]() -> std::expected<std::string_view, std::string> {
      for (;;) {
        ssize_t n = ::pread(fd, buffer.get(), size, offset);
        if (n >= 0) {
          offset += n;
          return std::string_view(buffer.get(), size_t(n));
        }
        if (errno != EINTR) return std::unexpected(sys::PathErrorText("read", path, errno));
      }
    };
    return UnmarshalState(read_chunk);
  } catch (const std::bad_alloc&) {
    return std::unexpected(sys::PathErrorText("read", path, ENOMEM));
  }
}

LoadedState ReadOpened(int fd, const struct stat& st, const std::string& text) {
  LoadedState loaded;
  auto counters = ReadCounters(fd, st, text);
  if (!counters) {
    return {newState(), StateFailure{"failed to unmarshal state", std::move(counters.error())}};
  }
  // A file that names no counter map starts from an empty one.
  std::optional<Counters>& units = *counters;
  if (units) loaded.state.Units = std::move(*units);
  return loaded;
}

}  // namespace

State newState() { return State{}; }

StatePath FindStateFile(const std::string& path) {
  return {path, sys::ResolvePath(path, sys::MissingDirectories::kFail)};
}

LoadedState ReadStateFrom(const StatePath& path, const PreparedWrite& prepared) {
  if (const struct stat* st = prepared.old_status()) {
    return ReadOpened(prepared.old_file(), *st, path.text);
  }
  struct stat st {};
  auto fd = OpenForReading(path, &st);
  if (!fd) return {newState(), std::move(fd.error())};
  return ReadOpened(fd->get(), st, path.text);
}

void ReportLoad(const LoadedState& loaded) {
  if (loaded.failure) Logger.Error(loaded.failure->error, loaded.failure->message);
}

State LoadStateFrom(const StatePath& path) {
  LoadedState loaded = ReadStateFrom(path);
  ReportLoad(loaded);
  return std::move(loaded.state);
}

State LoadStateFrom(const std::string& path) { return LoadStateFrom(FindStateFile(path)); }

PreparedWrite PrepareStore(const StatePath& path) {
  if (!path.walked) return PreparedWrite();
  return PrepareWrite(*path.walked);
}

std::vector<StateFailure> StoreTo(const State& state, const StatePath& path,
                                  PreparedWrite* prepared) {
  std::vector<WriteFailure> failures;
  PreparedWrite nothing_ahead;
  try {
    std::string text = MarshalState(state.Units);
    if (path.walked) {
      failures = WriteFileAt(*path.walked, path.text, text, prepared ? *prepared : nothing_ahead);
    } else if (path.walked.error().MissingDirectory()) {
      failures = WriteFileSafely(path.text, text);  // walks again, making them
    } else {
      failures = {WalkFailure(path.walked.error(), path.text)};
    }
  } catch (const std::bad_alloc&) {
    failures = {{WriteStep::kWrite, sys::PathErrorText("write", path.text, ENOMEM)}};
  }
  std::vector<StateFailure> reported;
  for (WriteFailure& failure : failures) {
    reported.push_back({std::string(StoreFailureMessage(failure.step)), std::move(failure.text)});
    Logger.Error(reported.back().error, reported.back().message);
  }
  return reported;
}

std::vector<StateFailure> StoreTo(const State& state, const std::string& path) {
  return StoreTo(state, FindStateFile(path));
}

}  // namespace valmond::internal
