/*
 * Runs programs for the end-to-end tests and cleans up after them. RunProcess runs a command to
 * its end and collects its output, exit status and peak memory, while Daemon keeps one running and
 * hands out its output line by line. TempDir and other callers register shell commands through
 * OnProcessEnd, which sends them down a pipe to a reaper process. The reaper acts once that pipe
 * closes, so the cleanup happens even when the test process is killed.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace valmond::e2e {
namespace {

// The result points into the given strings, which must stay alive and unchanged until exec. The
// closing null pointer marks the end of the array for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child, before exec: only system calls from here on.
void EnterPrivateRun(const std::vector<std::pair<std::string, std::string>>& mounts,
                     const std::vector<std::string>& dirs) {
  if (unshare(CLONE_NEWNS) != 0) _exit(120);
  // Without this, mounts made here could propagate back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(122);
  for (const std::string& dir : dirs) mkdir(dir.c_str(), 0755);
  for (const auto& [source, target] : mounts) {
    struct stat st;
    if (stat(source.c_str(), &st) != 0) _exit(123);
    // A bind mount needs a target of the same kind as its source, so a directory or an empty file
    // is made first.
    if (S_ISDIR(st.st_mode)) {
      mkdir(target.c_str(), 0755);
    } else {
      int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(124);
  }
}

// The writing end of the pipe to the reaper, or -1 before it is started.
int reaper_pipe = -1;

// The reaper outlives this process: a grandchild in a session of its own,
// so that a runner that kills this process's children misses it. It gathers the
// commands from the pipe until the pipe's end (this process is gone, since
// only it holds the writing end), then runs them newest first.
void StartReaper() {
  int p[2];
  // Close-on-exec keeps the writing end out of the programs that tests start; one of them holding
  // it would delay the pipe's end and with it the cleanup.
  if (pipe2(p, O_CLOEXEC) != 0) return;
  static char commands[1 << 16];
  pid_t pid = fork();
  if (pid == 0) {
    close(p[1]);
    setsid();
    // The middle process exits at once and is collected by the waitpid below, so the reaper is no
    // longer a child of the test process.
    if (fork() != 0) _exit(0);
    size_t used = 0;
    for (ssize_t n; used < sizeof commands - 1 &&
                    (n = read(p[0], commands + used, sizeof commands - 1 - used)) != 0;) {
      if (n > 0) used += size_t(n);
    }
    commands[used] = '\0';
    // Each command came as "<line>\n"; tac turns the order around.
    int to_shell[2];
    if (pipe(to_shell) != 0) _exit(1);
    // A separate process does the writing, because a write larger than the pipe's capacity blocks
    // until the shell reads.
    if (fork() == 0) {
      close(to_shell[0]);
      if (write(to_shell[1], commands, used) < 0) _exit(1);
      _exit(0);
    }
    // tac prints nothing before its input ends, which needs every copy of the writing end closed.
    close(to_shell[1]);
    dup2(to_shell[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) _exit(127);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", "tac | sh", nullptr);
    _exit(127);
  }
  close(p[0]);
  waitpid(pid, nullptr, 0);
  reaper_pipe = p[1];
}

}  // namespace

// Wraps the text in single quotes for the shell; a quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command must fit on one line, since the reaper reverses the order line by line.
void OnProcessEnd(const std::string& command) {
  static std::once_flag started;
  std::call_once(started, StartReaper);
  std::string line = command + "\n";
  if (reaper_pipe >= 0 && write(reaper_pipe, line.data(), line.size()) < 0) return;
}

RunResult RunProcess(const std::vector<std::string>& argv_in, const RunOptions& options) {
  std::vector<std::string> argv = argv_in, env = options.env;
  std::vector<char*> argp = Pointers(argv), envp = Pointers(env);
  // The directories that lead to the bind targets, outermost first; made
  // here since the child may not allocate.
  std::vector<std::string> dirs;
  if (options.private_run) {
    for (const auto& mount_point : *options.private_run) {
      const std::string& target = mount_point.second;
      // Starts past the leading slash: a target of /run/a/b yields /run and then /run/a.
      for (size_t slash = target.find('/', 1); slash != std::string::npos;
           slash = target.find('/', slash + 1)) {
        dirs.push_back(target.substr(0, slash));
      }
    }
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Mounting needs the privileges that the change of user below gives up. For the same reason
    // the groups and the group id are set before the user id.
    if (options.private_run) EnterPrivateRun(*options.private_run, dirs);
    if (options.uid &&
        (setgroups(0, nullptr) != 0 || setgid(*options.uid) != 0 || setuid(*options.uid) != 0)) {
      _exit(125);
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) _exit(127);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.closed_stderr) {
      int nobody_reads[2];
      if (pipe(nobody_reads) != 0) _exit(126);
      close(nobody_reads[0]);
      dup2(nobody_reads[1], 2);
    }
    signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent's copies of the writing ends must go, or the reads below would not reach the end of
  // the output.
  close(out[1]);
  close(err[1]);
  RunResult result;
  // Read both pipes without letting either fill up.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can still be waited for.
        fds[i].fd = -1;
        open_pipes--;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

Daemon::Daemon(const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv = argv_in;
  std::vector<char*> argp = Pointers(argv);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Has the kernel kill the daemon when its parent dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) _exit(127);
    dup2(null, 0);
    dup2(out[1], 1);
    execv(argp[0], argp.data());
    _exit(127);
  }
  close(out[1]);
  out_ = out[0];
}

Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Returns a line without its newline and keeps what follows it in buffered_ for the next call.
// Gives nullopt on timeout, read error or end of output; an unfinished last line is not returned.
std::optional<std::string> Daemon::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time decides.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, size_t(n));
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/valmond-e2e.XXXXXX";
  path_ = mkdtemp(tmpl);
  // mkdtemp makes the directory with mode 0700; this lets other users enter and read it.
  chmod(path_.c_str(), 0755);
  OnProcessEnd("rm -rf " + ShellQuoted(path_));
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

}  // namespace valmond::e2e
