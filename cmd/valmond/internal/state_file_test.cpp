#include "cmd/valmond/internal/state_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/valmond/internal/logged_test.h"
#include "cmd/valmond/internal/state.h"
#include "pkg/logging/capture_for_test.h"
#include "pkg/logging/logging.h"
#include "tests/support/case_name.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir_test.h"

namespace valmond::internal {
namespace {

namespace fs = std::filesystem;
using ::valmond::testing::ReadFileOr;
using ::valmond::testing::WriteFile;

// What stands at the state file's path when a run starts.
struct StartCase {
  const char* name;
  std::optional<std::string> file;  // the state file's content; none: no file
  bool lock_file;                   // an earlier run left its lock file
};
VALMOND_PRINT_CASE_AS(StartCase, name)

// What one run over its state file ended with, its paths shown as "DIR".
struct Ended {
  std::map<std::string, int64_t> loaded;
  std::vector<std::string> failures;  // the outcome's, as "message: error"
  std::vector<std::string> lines;
  std::string stored;
  mode_t mode = 0;
};

// A run reads its state file ahead while systemd builds its reply, where
// that needs no wait and no change; else Load does it all. Either way the
// run must end the same, and a run that goes no further than reading ahead
// (its listing failed) must leave no trace.
class StateFileRunTest : public LoggedScratchDirTest,
                         public ::testing::WithParamInterface<StartCase> {
 protected:
  // The state file in `dir`, laid out as the case says, nothing logged yet.
  std::string Arrange(const std::string& dir) {
    fs::create_directory(Path(dir));
    std::string path = Path(dir + "/s.json");
    if (GetParam().lock_file) StateFile(path).Load();  // takes the lock, stores nothing
    if (GetParam().file) WriteFile(path, *GetParam().file);
    captured_.lines.clear();
    return path;
  }

  // One run in `dir`: read ahead or not, loaded, counted (a.service once
  // more) and stored.
  Ended Run(const std::string& dir, bool ahead) {
    std::string path = Arrange(dir);
    Ended ended;
    {
      StateFile file(path);
      if (ahead) file.ReadAhead();
      State state = file.Load();
      ended.loaded = state.Units;
      state.Units["a.service"] += 1;
      file.Store(state);
      const StateOutcome& outcome = file.outcome();
      for (const auto& failure : {outcome.lock, outcome.load}) {
        if (failure) ended.failures.push_back(failure->message + ": " + failure->error);
      }
      for (const StateFailure& failure : outcome.store) {
        ended.failures.push_back(failure.message + ": " + failure.error);
      }
    }
    for (std::string line : captured_.lines) ended.lines.push_back(Shown(line, dir));
    for (std::string& failure : ended.failures) failure = Shown(failure, dir);
    captured_.lines.clear();
    ended.stored = ReadFileOr(path, "<missing>");
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) ended.mode = st.st_mode;
    return ended;
  }

  std::string Shown(std::string text, const std::string& dir) const {
    std::string real = Path(dir);
    for (size_t at; (at = text.find(real)) != std::string::npos;)
      text.replace(at, real.size(), "DIR");
    return text;
  }
};

TEST_P(StateFileRunTest, ReadingAheadEndsAsLoadingAlone) {
  Ended alone = Run("alone", false);
  Ended ahead = Run("ahead", true);
  EXPECT_EQ(ahead.loaded, alone.loaded);
  EXPECT_EQ(ahead.failures, alone.failures);
  EXPECT_EQ(ahead.lines, alone.lines);
  EXPECT_EQ(ahead.stored, alone.stored);
  EXPECT_EQ(ahead.mode, alone.mode);
  EXPECT_EQ(Entries("ahead"), Entries("alone"));
}

TEST_P(StateFileRunTest, ReadAheadAloneLeavesNoTrace) {
  std::string path = Arrange("dropped");
  std::set<std::string> entries = Entries("dropped");
  std::string before = ReadFileOr(path, "<missing>");
  { StateFile(path).ReadAhead(); }
  EXPECT_EQ(captured_.lines, std::vector<std::string>{});
  EXPECT_EQ(Entries("dropped"), entries);
  EXPECT_EQ(ReadFileOr(path, "<missing>"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StateFileRunTest,
    ::testing::Values(StartCase{"first_run", std::nullopt, false},
                      StartCase{"counters_before_any_lock", R"({"units":{"a.service":2}})", false},
                      StartCase{"counters", R"({"units":{"a.service":2,"b.service":-1}})", true},
                      StartCase{"unreadable", R"({"units":{"a.service":)", true},
                      StartCase{"gone_since_the_last_run", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace valmond::internal
