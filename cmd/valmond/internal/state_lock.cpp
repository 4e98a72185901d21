#include "cmd/valmond/internal/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "cmd/valmond/internal/state.h"
#include "pkg/sys/path.h"

namespace valmond::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void Pause(milliseconds length) {
  struct timespec ts {
    time_t(length.count() / 1000), long(length.count() % 1000) * 1'000'000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

StateLock LockState(const std::string& path, milliseconds timeout) {
  auto target = sys::FollowLinks(path);
  std::string dir = sys::DirectoryPart(target ? *target : path);
  if (dir.empty()) dir = ".";
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return StateLock();

  auto give_up = steady_clock::now() + timeout;
  milliseconds pause(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return StateLock();  // no locks here
    if (steady_clock::now() >= give_up) {
      Logger.Error("flock " + dir + ": timed out after " + std::to_string(timeout.count()) + "ms",
                   "failed to lock state file");
      return StateLock();
    }
    Pause(pause);
    pause = std::min(pause * 2, milliseconds(50));
  }
  return StateLock(std::move(fd));
}

}  // namespace valmond::internal
