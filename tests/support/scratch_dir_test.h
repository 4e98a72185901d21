// For unit tests that work on real files: a fresh directory per test,
// removed with everything in it afterwards.
#ifndef VALMOND_TESTS_SUPPORT_SCRATCH_DIR_TEST_H_
#define VALMOND_TESTS_SUPPORT_SCRATCH_DIR_TEST_H_

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace valmond::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/valmond-unit-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `name` inside the directory.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace valmond::testing

#endif  // VALMOND_TESTS_SUPPORT_SCRATCH_DIR_TEST_H_
