/*
 * Checks the parser on plain strings, then ReadUnitsFile on real files in a scratch directory,
 * down to the wording of its errors. The trust rule is tested by opening that directory to other
 * users.
 */
#include "cmd/check_valmond/units_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/scratch_dir_test.h"

namespace valmond::plugin {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::string> units;
};
VALMOND_PRINT_CASE_AS(ParseCase, name)

class ParseUnitsFileTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUnitsFileTest, OneUnitALine) {
  EXPECT_EQ(ParseUnitsFile(GetParam().text), GetParam().units);
}

// Repeats and order are kept, so a caller that needs distinct names must see to it itself. The
// "\r\n" case expects a bare c.service.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseUnitsFileTest,
    ::testing::Values(ParseCase{"empty", "", {}},
                      ParseCase{"lines", "a.service\nb.socket\n", {"a.service", "b.socket"}},
                      ParseCase{"no_final_newline", "a.service", {"a.service"}},
                      ParseCase{
                          "comments_and_blanks",
                          "# web tier\n\n  a.service  # the front\n\t\n#b.service\nc.service\r\n",
                          {"a.service", "c.service"}},
                      // A comma is part of a name here: no record syntax to quote.
                      ParseCase{"comma_in_a_name", "a,b.service\n", {"a,b.service"}},
                      ParseCase{"kept_in_order_with_repeats", "b\na\nb\n", {"b", "a", "b"}}),
    VALMOND_CASE_NAMES(name));

class ReadUnitsFileTest : public ::valmond::testing::ScratchDirTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(Path(name)) << text;
    return Path(name);
  }
};

TEST_F(ReadUnitsFileTest, ReadsTheUnits) {
  auto units = ReadUnitsFile(Write("units", "a.service\n# x\nb.service\n"));
  ASSERT_TRUE(units) << units.error();
  EXPECT_EQ(*units, (std::vector<std::string>{"a.service", "b.service"}));
}

// The first word tells how far the read came: a missing file fails at "open", while a directory
// opens and is refused afterwards, at "read".
TEST_F(ReadUnitsFileTest, SaysWhyItCannot) {
  EXPECT_EQ(ReadUnitsFile(Path("missing")).error(),
            "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(ReadUnitsFile(dir_.string()).error(), "read " + dir_.string() + ": is a directory");
  // One byte over the limit is the smallest size refused; a file of exactly kMaxUnitsFileSize
  // passes the check.
  std::string big = Write("big", std::string(kMaxUnitsFileSize + 1, 'a'));
  EXPECT_EQ(ReadUnitsFile(big).error(), "read " + big + ": file too large");
}

// Whoever else may write the directory could choose what is checked: the
// trust rule refuses it, as it refuses a state file there.
TEST_F(ReadUnitsFileTest, RefusedWhereOthersMayWrite) {
  std::string path = Write("units", "a.service\n");
  // Done after the file is written, and by chmod because the umask does not apply to it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  auto units = ReadUnitsFile(path);
  ASSERT_FALSE(units);
  EXPECT_NE(units.error().find("is world-writable"), std::string::npos) << units.error();
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

}  // namespace
}  // namespace valmond::plugin
