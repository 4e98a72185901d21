// For this package's tests that work on real files and check what was
// logged: a scratch directory, and the package's Logger collecting its
// records instead of writing them.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_LOGGED_TEST_H_
#define VALMOND_CMD_VALMOND_INTERNAL_LOGGED_TEST_H_

#include <filesystem>
#include <set>
#include <string>

#include "cmd/valmond/internal/state.h"
#include "pkg/logging/capture_for_test.h"
#include "pkg/logging/logging.h"
#include "tests/support/scratch_dir_test.h"

namespace valmond::internal {

class LoggedScratchDirTest : public ::valmond::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    Logger = captured_.Root();
  }
  void TearDown() override {
    Logger = logging::Discard();
    ScratchDirTest::TearDown();
  }

  // The names in the directory `sub` of the scratch directory.
  std::set<std::string> Entries(const std::string& sub = ".") const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path(sub))) {
      names.insert(e.path().filename());
    }
    return names;
  }

  logging::CapturedLines captured_;
};

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_LOGGED_TEST_H_
