/*
 * Drives StoreTo and LoadStateFrom against real files in a scratch directory. A test compares the
 * exact bytes written, the counters read back, or the log records that a failure leaves behind.
 * Failures are seen through those records and through an empty counter map, so their wording and
 * order are part of what is checked. Records pile up within a test, so one that loads and then
 * stores expects the load's record first.
 */
#include "cmd/valmond/internal/state.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/valmond/internal/logged_test.h"
#include "pkg/logging/capture_for_test.h"
#include "pkg/logging/logging.h"
#include "tests/support/case_name.h"
#include "tests/support/files.h"
#include "tests/support/require.h"
#include "tests/support/scratch_dir_test.h"

namespace valmond::internal {
namespace {

namespace fs = std::filesystem;
using ::valmond::testing::ReadFileOr;
using ::valmond::testing::WriteFile;

class StateFileTest : public LoggedScratchDirTest {
 protected:
  // Refers to the live capture, so it shows what later loads and stores log as well.
  const std::vector<std::string>& lines() const { return captured_.lines; }
};

TEST_F(StateFileTest, RoundTrip) {
  // Given out of name order on purpose: Units is a map sorted by name, so the file must list
  // backup, db, web.
  State state{{{"web.service", 2}, {"db.service", 0}, {"backup.service", -1}}};
  StoreTo(state, Path("s.json"));
  EXPECT_EQ(ReadFileOr(Path("s.json")),
            "{\"units\":{\"backup.service\":-1,\"db.service\":0,\"web.service\":2}}\n");
  EXPECT_EQ(LoadStateFrom(Path("s.json")).Units, state.Units);
  EXPECT_TRUE(lines().empty());
}

TEST_F(StateFileTest, MissingFileLoadsEmptyWithRecord) {
  State state = LoadStateFrom(Path("none.json"));
  EXPECT_TRUE(state.Units.empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "ERROR qel failed to load state {\"error\": \"open " + Path("none.json") +
                            ": no such file or directory\"}");
}

// The root directory as the state file: a directory, read and written as
// one, and nothing else touched.
TEST_F(StateFileTest, RootDirectoryIsADirectory) {
  // Opening a directory for reading succeeds and only the read fails, hence an unmarshal record
  // here, while the store already fails at open.
  EXPECT_TRUE(LoadStateFrom("/").Units.empty());
  StoreTo(State{{{"a.service", 1}}}, "/");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "ERROR qel failed to unmarshal state {\"error\": \"read /: is a directory\"}",
                "ERROR qel failed to create state file {\"error\": \"open /: is a "
                "directory\"}"}));
}

// Paths at the kernel's limit: one byte short of PATH_MAX stores, every
// directory made on the way; PATH_MAX bytes make nothing at all.
TEST_F(StateFileTest, PathsAtTheLimit) {
  for (size_t length : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}}) {
    SCOPED_TRACE(length);
    // Both rounds share the tree under d, so the first round's directories must go before the
    // second can show that it made none.
    fs::remove_all(Path("d"));
    captured_.lines.clear();
    // PATH_MAX counts the terminating NUL, so PATH_MAX - 1 characters is the longest path that
    // fits. Each turn adds two bytes and the loop stops with one or two left for the file name:
    // for a length of 4095, a 20-byte start grows to 4094 and gets "s", a 21-byte start grows to
    // 4093 and gets "ss".
    std::string path = Path("");
    while (path.size() + 2 < length) path += "d/";
    path += std::string(length - path.size(), 's');
    ASSERT_EQ(path.size(), length);
    StoreTo(State{{{"a.service", 1}}}, path);
    bool fits = length < PATH_MAX;
    EXPECT_EQ(fs::exists(Path("d")), fits);
    if (fits) {
      // The streamed lines()[0] is evaluated only when the expectation fails, so an empty list is
      // never indexed.
      EXPECT_TRUE(lines().empty()) << lines()[0];
      EXPECT_EQ(LoadStateFrom(path).Units.at("a.service"), 1);
    } else {
      ASSERT_EQ(lines().size(), 1u);
      EXPECT_TRUE(lines()[0].ends_with(": file name too long\"}")) << lines()[0];
    }
  }
}

struct BadFileCase {
  std::string content;
  std::string error;
};
VALMOND_PRINT_CASE_AS(BadFileCase, content)

class BadFileTest : public StateFileTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, DropsEveryCounter) {
  WriteFile(Path("s.json"), GetParam().content);
  // All cases but the empty file hold a good "a":1 before the fault, so an empty map shows that
  // counters read before it are not kept.
  EXPECT_TRUE(LoadStateFrom(Path("s.json")).Units.empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            "ERROR qel failed to unmarshal state {\"error\": \"" + GetParam().error + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BadFileTest,
    ::testing::Values(
        BadFileCase{"", "EOF"}, BadFileCase{"{\"units\":{\"a\":1,", "unexpected EOF"},
        BadFileCase{"{\"units\":{\"a\":1,\"b\":1.0}}",
                    "json: cannot unmarshal number 1.0 into field units.b of type int64"},
        BadFileCase{"{\"units\":{\"a\":1}x", "invalid character 'x' after object key:value pair"}),
    VALMOND_CASE_NAMES(content));

TEST_F(StateFileTest, DirectoryAsPath) {
  fs::create_directory(Path("d"));
  EXPECT_TRUE(LoadStateFrom(Path("d")).Units.empty());
  StoreTo(State{{{"a", 1}}}, Path("d"));
  // An ASSERT, since it leaves the test before the indexing below could run past the end.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "ERROR qel failed to unmarshal state {\"error\": \"read " + Path("d") +
                            ": is a directory\"}");
  EXPECT_EQ(lines()[1], "ERROR qel failed to create state file {\"error\": \"open " + Path("d") +
                            ": is a directory\"}");
  EXPECT_TRUE(fs::is_directory(Path("d")));
}

TEST_F(StateFileTest, NoCounterMapStartsEmpty) {
  // Valid JSON without counters is a normal start and logs nothing, unlike a missing or broken
  // file.
  for (const char* text : {"null", "{\"other\":1}", "{\"units\":null}"}) {
    WriteFile(Path("s.json"), text);
    EXPECT_TRUE(LoadStateFrom(Path("s.json")).Units.empty()) << text;
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(StateFileTest, RewriteDropsOtherMembersAndTrailingBytes) {
  // The key matches whatever its case, a null counter loads as 0, and reading ends at the brace
  // that closes the first value, so the unfinished second one is no error.
  WriteFile(Path("s.json"), "{\"x\":1,\"UNITS\":{\"a\":null}}{\"junk\"");
  StoreTo(LoadStateFrom(Path("s.json")), Path("s.json"));
  EXPECT_EQ(ReadFileOr(Path("s.json")), "{\"units\":{\"a\":0}}\n");
}

TEST_F(StateFileTest, CreatesMissingDirectoriesPrivately) {
  // The umask belongs to the whole process, so it is pinned for a predictable file mode and put
  // back straight after the store.
  mode_t old = umask(022);
  StoreTo(State{}, Path("a/b/c/s.json"));
  umask(old);
  EXPECT_EQ(ReadFileOr(Path("a/b/c/s.json")), "{\"units\":{}}\n");
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(Path(dir)).permissions(), fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(fs::status(Path("a/b/c/s.json")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(StateFileTest, ParentIsAFile) {
  WriteFile(Path("file"), "keep");
  StoreTo(State{}, Path("file/sub/s.json"));
  ASSERT_EQ(lines().size(), 1u);
  // The error names the existing file that blocks the way, not the sub directory below it.
  EXPECT_EQ(lines()[0],
            "ERROR qel failed to create intermediate directories for the state file {\"error\": "
            "\"mkdir " +
                Path("file") + ": not a directory\"}");
  EXPECT_EQ(ReadFileOr(Path("file")), "keep");
}

// The record names the directory that could not be made, not the one above.
TEST_F(StateFileTest, FailedMkdirNamesTheDirectory) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to mark a directory immutable"));
  fs::create_directory(Path("locked"));
  // The immutable flag refuses new entries even to root, whom permission bits would not stop.
  bool immutable = std::system(("chattr +i " + Path("locked") + " 2>/dev/null").c_str()) == 0;
  VALMOND_NEEDS(immutable ? "" : "needs chattr +i (e2fsprogs, and a file system that has it)");
  StoreTo(State{}, Path("locked/new/s.json"));
  // Cleared before the check, as an immutable directory could not be removed afterwards.
  std::system(("chattr -i " + Path("locked")).c_str());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "ERROR qel failed to create intermediate directories for the state file "
                         "{\"error\": \"mkdir " +
                         Path("locked/new") + ": operation not permitted\"}"});
}

TEST_F(StateFileTest, RelativePathWithoutDirectory) {
  fs::path cwd = fs::current_path();
  // The working directory is shared by the whole process, so it is restored before any expectation
  // runs.
  fs::current_path(dir_);
  StoreTo(State{{{"a", 1}}}, "plain.json");
  State back = LoadStateFrom("plain.json");
  fs::current_path(cwd);
  EXPECT_EQ(back.Units.at("a"), 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(StateFileTest, InvalidUtf8NameComesBackReplaced) {
  StoreTo(State{{{"a\xff.service", 1}}}, Path("s.json"));
  EXPECT_EQ(ReadFileOr(Path("s.json")), "{\"units\":{\"a\\ufffd.service\":1}}\n");
  State back = LoadStateFrom(Path("s.json"));
  EXPECT_EQ(back.Units, (std::map<std::string, int64_t>{{"a\xef\xbf\xbd.service", 1}}));
}

}  // namespace
}  // namespace valmond::internal
