#include "tests/support/syscall_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace valmond::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;  // filters written for no other
#endif

using Filter = std::vector<sock_filter>;

// The start of every filter: calls of another architecture, and of any
// system call but `nr`, go ahead.
Filter OnlySystemCall(long nr) {
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

// Ends `filter` with `action` where every bit of `flags` is set in the
// call's argument `arg` (the third unless told; its low half, on these
// little-endian machines).
Filter WhenFlagsSet(Filter filter, std::uint32_t flags, std::uint32_t action, int arg = 2) {
  filter.insert(filter.end(),
                {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                             std::uint32_t(offsetof(seccomp_data, args) +
                                           sizeof(std::uint64_t) * static_cast<size_t>(arg))),
                    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flags),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, action),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                });
  return filter;
}

// Installs `filter` on this thread: the listener's descriptor where `flags`
// ask for one, else 0; -1 where it cannot.
int Install(Filter filter, unsigned flags) {
  if (kArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// Answers each held call on `listener` after `before` has run.
void Supervise(int listener, const std::function<void(long, const std::uint64_t*)>& before) {
  while (true) {
    seccomp_notif call{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::uint64_t args[6];
    for (int i = 0; i < 6; i++) args[i] = call.data.args[i];
    before(call.data.nr, args);
    seccomp_notif_resp answer{};
    answer.id = call.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
}

// Installs `filter`, whose held calls `before` sees, with a supervisor
// started first, so that its own calls are not held.
bool Hold(Filter filter, std::function<void(long, const std::uint64_t*)> before) {
  std::promise<int> listener;
  std::thread([found = listener.get_future(), before = std::move(before)]() mutable {
    int fd = found.get();
    if (fd >= 0) Supervise(fd, before);
  }).detach();
  int fd = Install(std::move(filter), SECCOMP_FILTER_FLAG_NEW_LISTENER);
  listener.set_value(fd);
  return fd >= 0;
}

}  // namespace

int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

bool FailSystemCall(long nr, int err) {
  // No flags to match: every call of `nr`.
  return Install(WhenFlagsSet(OnlySystemCall(nr), 0, SECCOMP_RET_ERRNO | std::uint32_t(err)), 0) ==
         0;
}

bool RefuseUnnamedFiles() {
  // The bit of O_TMPFILE that is its own (O_TMPFILE includes O_DIRECTORY).
  constexpr std::uint32_t kUnnamedFileFlag = O_TMPFILE & ~O_DIRECTORY;
  return Install(WhenFlagsSet(OnlySystemCall(SYS_openat), kUnnamedFileFlag,
                              SECCOMP_RET_ERRNO | EOPNOTSUPP),
                 0) == 0;
}

bool RefuseLinkingDescriptors() {
  // linkat(olddirfd, oldpath, newdirfd, newpath, flags)
  return Install(WhenFlagsSet(OnlySystemCall(SYS_linkat), AT_EMPTY_PATH, SECCOMP_RET_ERRNO | ENOENT,
                              /*arg=*/4),
                 0) == 0;
}

bool BeforeEachOpen(int flags, std::function<void(int dir, const char* name)> before) {
  return Hold(
      WhenFlagsSet(OnlySystemCall(SYS_openat), std::uint32_t(flags), SECCOMP_RET_USER_NOTIF),
      [before = std::move(before)](long, const std::uint64_t* args) {
        // The caller is a thread of this process, so its name is readable here.
        before(static_cast<int>(args[0]),
               std::bit_cast<const char*>(static_cast<std::uintptr_t>(args[1])));
      });
}

bool BeforeEachCall(const std::vector<long>& nrs,
                    std::function<void(long nr, const std::uint64_t* args)> before) {
  Filter filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : nrs) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return Hold(std::move(filter), std::move(before));
}

}  // namespace valmond::testing
