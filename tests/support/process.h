// For end-to-end tests: running the valmond binary and the daemons it talks
// to as real processes.
#ifndef VALMOND_TESTS_SUPPORT_PROCESS_H_
#define VALMOND_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"

namespace valmond::e2e {

struct RunResult {
  int status = -1;        // the exit status, or 128 + the signal that ended it
  std::string out;        // standard output
  std::string err;        // standard error
  long peak_rss_kib = 0;  // the most memory it held at once (wait4's ru_maxrss)
};

struct RunOptions {
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  std::optional<uid_t> uid;      // run as this user (and group of the same number)
  // Run in a private mount namespace where /run is an empty tmpfs, with
  // these bind mounts (source, target) made inside it; targets are created.
  std::optional<std::vector<std::pair<std::string, std::string>>> private_run;
  // Standard error is a pipe whose reading end is already closed.
  bool closed_stderr = false;
};

// Runs `argv` to its end with no standard input.
RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options);

// Runs the shell command `command` once this test process has ended, however
// it ends (a crash, or a kill by the test runner's timeout included). Commands
// run in the reverse order of registration, from a process of their own.
// They must not mind having nothing left to do.
void OnProcessEnd(const std::string& command);

// `s` single-quoted for the shell.
std::string ShellQuoted(const std::string& s);

// A process kept running in the background for a test; ended (by its pid)
// when the Daemon goes away, and killed by the kernel if this test process
// dies first.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // The next line of its standard output, without the line feed; nullopt
  // when it ends or `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A fresh directory under /tmp, removed with everything in it at the end,
// or once the test process has ended if it never got there.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using ::valmond::testing::ReadFileOr;
using ::valmond::testing::WriteFile;

}  // namespace valmond::e2e

#endif  // VALMOND_TESTS_SUPPORT_PROCESS_H_
