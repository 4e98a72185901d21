// For unit tests that work on real files: a fresh directory per test,
// removed with everything in it afterwards.
#ifndef VALMOND_TESTS_SUPPORT_SCRATCH_DIR_TEST_H_
#define VALMOND_TESTS_SUPPORT_SCRATCH_DIR_TEST_H_

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace valmond::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/valmond-unit-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // (A test that took its own permissions away gets them back first.)
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_);
  }

  // `name` inside the directory.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace valmond::testing

#endif  // VALMOND_TESTS_SUPPORT_SCRATCH_DIR_TEST_H_
