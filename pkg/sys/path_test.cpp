#include "pkg/sys/path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "pkg/sys/sys_error.h"
#include "tests/support/case_name.h"
#include "tests/support/require.h"
#include "tests/support/scratch_dir_test.h"

namespace valmond::sys {
namespace {

namespace fs = std::filesystem;

// The errno value `result` failed with, or 0.
template <typename T>
int ErrorOf(const std::expected<T, int>& result) {
  return result ? 0 : result.error();
}

TEST(PathPartsTest, Forms) {
  EXPECT_EQ(DirectoryPart("a/b/c"), "a/b");
  EXPECT_EQ(DirectoryPart("/c"), "/");
  EXPECT_EQ(DirectoryPart("c"), "");
  EXPECT_EQ(DirectoryPart("a//c"), "a");
  EXPECT_EQ(DirectoryPart("dir/"), "dir");
  EXPECT_EQ(BasePart("a/b/c"), "c");
  EXPECT_EQ(BasePart("c"), "c");
  EXPECT_EQ(JoinPath("", "c"), "c");
  EXPECT_EQ(JoinPath("/", "c"), "/c");
  EXPECT_EQ(JoinPath("a/b", "c"), "a/b/c");
}

class PathTest : public ::valmond::testing::ScratchDirTest {};

TEST_F(PathTest, FollowsChainsOfLinksToTheirEnd) {
  fs::create_directory(Path("real"));
  fs::create_symlink("real/s.json", Path("one"));     // relative, need not exist
  fs::create_symlink(Path("one"), Path("real/two"));  // absolute
  fs::create_symlink("two", Path("real/three"));      // relative to its own directory
  EXPECT_EQ(FollowLinks(Path("real/three")).value_or("<error>"), Path("real/s.json"));
  EXPECT_EQ(FollowLinks(Path("plain")).value_or("<error>"), Path("plain"));
}

TEST_F(PathTest, LinkLoopIsAnError) {
  fs::create_symlink("b", Path("a"));
  fs::create_symlink("a", Path("b"));
  EXPECT_EQ(ErrorOf(FollowLinks(Path("a"))), ELOOP);
  fs::create_symlink("self", Path("self"));
  EXPECT_EQ(ErrorOf(FollowLinks(Path("self"))), ELOOP);
}

// The kernel's protected_symlinks rule, whoever owns what.
struct LinkCase {
  const char* name;
  mode_t dir_mode;
  uid_t dir_owner;
  uid_t link_owner;
  bool followed;
};
VALMOND_PRINT_CASE_AS(LinkCase, name)

class ProtectedLinkTest : public PathTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ProtectedLinkTest, FollowsOnlyWhatTheRuleAllows) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give links and directories other owners"));
  const LinkCase& c = GetParam();
  std::string shared = Path("shared");
  fs::create_directory(shared);
  ASSERT_EQ(chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
  ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);
  std::string link = shared + "/state.json";
  fs::create_symlink(Path("secret"), link);
  ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
  auto followed = FollowLinks(link);
  if (c.followed) {
    EXPECT_EQ(followed.value_or("<error>"), Path("secret"));
  } else {
    EXPECT_EQ(ErrorOf(followed), EACCES);
  }
}

// Run as root (uid 0); 1234 is another user.
INSTANTIATE_TEST_SUITE_P(
    Rule, ProtectedLinkTest,
    ::testing::Values(LinkCase{"others_link_in_sticky_world_writable", 01777, 0, 1234, false},
                      LinkCase{"own_link_in_sticky_world_writable", 01777, 0, 0, true},
                      LinkCase{"directory_owners_link", 01777, 1234, 1234, true},
                      LinkCase{"others_link_not_sticky", 0777, 0, 1234, true},
                      LinkCase{"others_link_not_world_writable", 01775, 0, 1234, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What may stand where a regular file belongs.
struct SpecialCase {
  const char* name;
  void (*make)(const std::string& path);
  int read_error;   // 0: opens for reading
  int write_error;  // 0: opens for writing
};
VALMOND_PRINT_CASE_AS(SpecialCase, name)

void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }
void MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  close(fd);  // the socket file stays
}
void MakeDevice(const std::string& path) { fs::create_symlink("/dev/null", path); }
void MakeDirectory(const std::string& path) { fs::create_directory(path); }
void MakeFile(const std::string& path) { close(creat(path.c_str(), 0644)); }

class OpenPlainFileTest : public PathTest, public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(OpenPlainFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const SpecialCase& c = GetParam();
  std::string path = Path("s.json");
  c.make(path);
  auto target = FollowLinks(path);
  ASSERT_TRUE(target.has_value());
  // A FIFO without a writer would block a plain open for reading forever.
  auto for_reading = OpenPlainFile(*target, O_RDONLY);
  EXPECT_EQ(ErrorOf(for_reading), c.read_error);
  auto for_writing = OpenPlainFile(*target, O_RDWR | O_CREAT, 0666);
  EXPECT_EQ(ErrorOf(for_writing), c.write_error);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenPlainFileTest,
    ::testing::Values(SpecialCase{"fifo", MakeFifo, kNotRegularFile, kNotRegularFile},
                      SpecialCase{"socket", MakeSocket, kNotRegularFile, kNotRegularFile},
                      SpecialCase{"link_to_device", MakeDevice, kNotRegularFile, kNotRegularFile},
                      SpecialCase{"directory", MakeDirectory, 0, EISDIR},
                      SpecialCase{"regular_file", MakeFile, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace valmond::sys
