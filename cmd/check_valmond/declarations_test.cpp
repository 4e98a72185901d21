/*
 * Runs Declarations against real files in a scratch directory and checks what it holds, what it
 * leaves on disk and what it logs. The constructor reads the file and Store writes it, so a new
 * object on the same path stands for the next check. The fixture routes the state code's logger
 * into captured_, which lets a test demand silence or exactly one error.
 */
#include "cmd/check_valmond/declarations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "pkg/logging/capture_for_test.h"
#include "pkg/logging/logging.h"
#include "tests/support/require.h"
#include "tests/support/scratch_dir_test.h"

namespace valmond::plugin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kThen = 1'800'000'000;

class DeclarationsTest : public ::valmond::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    internal::Logger = captured_.Root();
  }
  // The logger is shared by the whole process, so it is replaced before captured_ goes away with
  // the fixture.
  void TearDown() override {
    internal::Logger = logging::Discard();
    ScratchDirTest::TearDown();
  }
  internal::StatePath State() const { return internal::FindStateFile(Path("s.json")); }
  std::string Kept() const {
    std::ifstream in(Path(".s.json.valmond-declared"));
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<none>";
  }

  logging::CapturedLines captured_;
};

// The whole life of one declaration, check by check.
TEST_F(DeclarationsTest, HeldFromTheDeclarationUntilTheUnitIsActive) {
  {
    Declarations first(State());
    EXPECT_TRUE(first.held().empty());
    // An active unit that was not held erases nothing, so changed_ stays false and Store writes no
    // file.
    first.Apply({{"web.service", "active"}}, {}, kThen);
    first.Store();
  }
  EXPECT_EQ(Kept(), "<none>") << "made with nothing to keep";
  {
    Declarations declaring(State());
    // Only web.service is in the declared list; db.service is active and must not turn up in the
    // file.
    declaring.Apply({{"db.service", "active"}, {"web.service", "failed"}}, {"web.service"}, kThen);
    declaring.Store();
  }
  EXPECT_EQ(Kept(), "{\"units\":{\"web.service\":1800000000}}\n");
  {
    Declarations still(State());
    EXPECT_EQ(still.held(), (Declared{{"web.service", kThen}}));
    // Failed but not declared anew: Apply touches nothing, so the time stays kThen and not kThen +
    // 60.
    still.Apply({{"web.service", "failed"}}, {}, kThen + 60);
    still.Store();
    EXPECT_EQ(still.held(), (Declared{{"web.service", kThen}})) << "the time moved";
  }
  {
    Declarations recovered(State());
    recovered.Apply({{"web.service", "active"}}, {}, kThen + 120);
    recovered.Store();
    EXPECT_TRUE(recovered.held().empty());
  }
  // Letting the last unit go counts as a change, so the file is rewritten with an empty map and
  // not removed.
  EXPECT_EQ(Kept(), "{\"units\":{}}\n");
  // The first check found no declarations file, and even that must not be logged as an error.
  EXPECT_EQ(captured_.lines, std::vector<std::string>{});
}

// Beside the file a link leads to, where the lock and the counters are.
TEST_F(DeclarationsTest, KeptBesideTheFileALinkLeadsTo) {
  fs::create_directory(Path("real"));
  // The link's target does not exist yet; the declarations' name must still come from state.json,
  // where the link leads, and not from s.json.
  fs::create_symlink(Path("real/state.json"), Path("s.json"));
  Declarations declaring(State());
  declaring.Apply({{"web.service", "failed"}}, {"web.service"}, kThen);
  declaring.Store();
  EXPECT_TRUE(fs::exists(Path("real/.state.json.valmond-declared")));
  EXPECT_FALSE(fs::exists(Path(".s.json.valmond-declared")));
}

TEST_F(DeclarationsTest, UnreadableFileIsLoggedAndCountsAsNone) {
  // Well-formed JSON, but with a string where the time should be a number, so it is the
  // unmarshalling that fails and not the read.
  std::ofstream(Path(".s.json.valmond-declared")) << "{\"units\":{\"web.service\":\"x\"}}";
  Declarations broken(State());
  EXPECT_TRUE(broken.held().empty());
  ASSERT_EQ(captured_.lines.size(), 1u);
  EXPECT_NE(captured_.lines[0].find("ERROR qel failed to unmarshal state"), std::string::npos)
      << captured_.lines[0];
}

// The trust rule holds for them as for the state file: root's check on
// another user's state file makes nothing in that user's directory.
TEST_F(DeclarationsTest, MadeOnlyWhereTheTrustRuleAllows) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give a directory another owner"));
  fs::create_directory(Path("home"));
  ASSERT_EQ(chown(Path("home").c_str(), 65534, 65534), 0);
  // The state file exists and belongs to the directory's owner, so the only file left to make is
  // the one for the declarations.
  std::ofstream(Path("home/s.json")) << "{}\n";
  ASSERT_EQ(chown(Path("home/s.json").c_str(), 65534, 65534), 0);
  Declarations declaring(internal::FindStateFile(Path("home/s.json")));
  declaring.Apply({{"web.service", "failed"}}, {"web.service"}, kThen);
  declaring.Store();
  EXPECT_FALSE(fs::exists(Path("home/.s.json.valmond-declared")));
  // Loading logs nothing, as there is no declarations file to read; the single line comes from
  // Store.
  ASSERT_EQ(captured_.lines.size(), 1u);
  EXPECT_NE(captured_.lines[0].find("failed to create state file"), std::string::npos)
      << captured_.lines[0];
  EXPECT_NE(captured_.lines[0].find("will not make"), std::string::npos) << captured_.lines[0];
}

}  // namespace
}  // namespace valmond::plugin
