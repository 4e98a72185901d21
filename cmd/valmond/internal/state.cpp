#include "cmd/valmond/internal/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/valmond/internal/safe_write.h"
#include "cmd/valmond/internal/state_json.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::internal {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;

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

}  // namespace

State newState() { return State{}; }

State LoadStateFrom(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    Logger.Error(sys::PathErrorText("open", path, errno), "failed to load state");
    return newState();
  }
  std::string buffer(kReadChunk, '\0');
  ChunkSource read_chunk = [&]() -> std::expected<std::string_view, std::string> {
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n >= 0) return std::string_view(buffer.data(), size_t(n));
      if (errno != EINTR) return std::unexpected(sys::PathErrorText("read", path, errno));
    }
  };
  auto counters = UnmarshalState(read_chunk);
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
  for (const WriteFailure& failure : WriteFileSafely(path, MarshalState(state.Units))) {
    Logger.Error(failure.text, StoreFailureMessage(failure.step));
  }
}

}  // namespace valmond::internal
