#include "pkg/sys/path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

void WriteFileForTest(const std::string& path) { close(creat(path.c_str(), 0644)); }

TEST(PathPartsTest, Forms) {
  EXPECT_EQ(DirectoryPart("a/b/c"), "a/b");
  EXPECT_EQ(DirectoryPart("/c"), "/");
  EXPECT_EQ(DirectoryPart("c"), "");
  EXPECT_EQ(DirectoryPart("a//c"), "a");
  EXPECT_EQ(DirectoryPart("dir/"), "dir");
  EXPECT_EQ(JoinPath("", "c"), "c");
  EXPECT_EQ(JoinPath("/", "c"), "/c");
  EXPECT_EQ(JoinPath("a/b", "c"), "a/b/c");
}

// The file a resolved path names, as a path: "<errno N>" when resolving failed.
std::string Resolved(const std::string& path,
                     MissingDirectories missing = MissingDirectories::kFail) {
  auto resolved = ResolvePath(path, missing);
  if (!resolved) return "<errno " + std::to_string(resolved.error().err) + ">";
  return JoinPath(fs::read_symlink("/proc/self/fd/" + std::to_string(resolved->dir.get())).string(),
                  resolved->name);
}
std::string Errno(int err) { return "<errno " + std::to_string(err) + ">"; }

class PathTest : public ::valmond::testing::ScratchDirTest {};

TEST_F(PathTest, FollowsChainsOfLinksToTheirEnd) {
  fs::create_directory(Path("real"));
  fs::create_symlink("real/s.json", Path("one"));     // relative, need not exist
  fs::create_symlink(Path("one"), Path("real/two"));  // absolute
  fs::create_symlink("two", Path("real/three"));      // relative to its own directory
  fs::create_symlink("real", Path("dir"));            // a directory on the way
  EXPECT_EQ(Resolved(Path("real/three")), Path("real/s.json"));
  EXPECT_EQ(Resolved(Path("dir/three")), Path("real/s.json"));
  EXPECT_EQ(Resolved(Path("dir/../plain")), Path("plain"));
  EXPECT_EQ(Resolved(Path("plain")), Path("plain"));
}

TEST_F(PathTest, FortyLinksResolveAndOneMoreIsALoop) {
  // link0 -> link1 -> ... -> linkN -> target
  auto chain = [&](const std::string& prefix, int links) {
    for (int i = 0; i < links; i++) {
      std::string next = i + 1 < links ? prefix + std::to_string(i + 1) : "target";
      fs::create_symlink(next, Path(prefix + std::to_string(i)));
    }
    return Resolved(Path(prefix + "0"));
  };
  EXPECT_EQ(chain("forty", 40), Path("target"));
  EXPECT_EQ(chain("fortyone", 41), Errno(ELOOP));
  fs::create_symlink("self", Path("self"));
  EXPECT_EQ(Resolved(Path("self")), Errno(ELOOP));
}

TEST_F(PathTest, MakesMissingDirectoriesOneByOne) {
  std::string path = Path("a/b/c/s.json");
  EXPECT_EQ(Resolved(path), Errno(ENOENT));
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(Resolved(path, MissingDirectories::kCreate), path);
  EXPECT_EQ(fs::status(Path("a/b/c")).permissions() & fs::perms::all,
            fs::perms::owner_all & ~fs::perms(umask(umask(0))));
  WriteFileForTest(Path("file"));
  auto failed = ResolvePath(Path("file/s.json"), MissingDirectories::kCreate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().err, ENOTDIR);
  EXPECT_EQ(failed.error().dir, Path("file"));
}

TEST_F(PathTest, RunsMakingTheSameDirectoriesAtOnceAllSucceed) {
  constexpr int kRuns = 16;
  for (int round = 0; round < 50; round++) {
    std::string path = Path(std::to_string(round) + "/x/y/z/s.json");
    std::vector<std::string> results(kRuns);
    std::latch start(kRuns);
    std::vector<std::thread> threads;
    for (std::string& result : results) {
      threads.emplace_back([&] {
        start.arrive_and_wait();  // all at the same moment
        result = Resolved(path, MissingDirectories::kCreate);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(results, std::vector<std::string>(kRuns, path)) << "round " << round;
  }
}

TEST_F(PathTest, DeepPathsNeverExhaustTheStack) {
  std::string deep;
  for (int i = 0; i < 2000; i++) deep += "d/";  // 4,000 bytes: within PATH_MAX
  EXPECT_EQ(Resolved(Path(deep + "s.json"), MissingDirectories::kCreate), Path(deep + "s.json"));
  std::string deeper;
  for (int i = 0; i < 40000; i++) deeper += "a/";  // 80,000 bytes
  auto failed = ResolvePath(Path(deeper + "s.json"), MissingDirectories::kCreate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().err, ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(Path("a")));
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
  fs::create_directory(Path("victim"));
  // At the last part, and as a directory on the way.
  std::string file_link = shared + "/state.json", dir_link = shared + "/vdir";
  fs::create_symlink(Path("secret"), file_link);
  fs::create_symlink(Path("victim"), dir_link);
  for (const std::string& link : {file_link, dir_link}) {
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
  }
  EXPECT_EQ(Resolved(file_link), c.followed ? Path("secret") : Errno(EACCES));
  EXPECT_EQ(Resolved(dir_link + "/state.json", MissingDirectories::kCreate),
            c.followed ? Path("victim/state.json") : Errno(EACCES));
}

// Run as root (uid 0); 1234 is another user.
INSTANTIATE_TEST_SUITE_P(
    Rule, ProtectedLinkTest,
    ::testing::Values(LinkCase{"others_link_in_sticky_world_writable", 01777, 0, 1234, false},
                      LinkCase{"own_link_in_sticky_world_writable", 01777, 0, 0, true},
                      LinkCase{"own_link_in_others_sticky_world_writable", 01777, 1234, 0, true},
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
  auto target = ResolvePath(path, MissingDirectories::kFail);
  ASSERT_TRUE(target.has_value());
  // A FIFO without a writer would block a plain open for reading forever.
  auto for_reading = OpenPlainFileAt(target->dir.get(), target->name, O_RDONLY);
  EXPECT_EQ(ErrorOf(for_reading), c.read_error);
  auto for_writing = OpenPlainFileAt(target->dir.get(), target->name, O_RDWR | O_CREAT, 0666);
  EXPECT_EQ(ErrorOf(for_writing), c.write_error);
}

TEST_F(PathTest, OpenerNeverFollowsALinkItself) {
  WriteFileForTest(Path("file"));
  fs::create_symlink("file", Path("link"));
  UniqueFd dir(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(ErrorOf(OpenPlainFileAt(dir.get(), "link", O_RDONLY)), ELOOP);
  EXPECT_EQ(ErrorOf(OpenPlainFileAt(dir.get(), "link", O_RDWR | O_CREAT, 0666)), ELOOP);
  EXPECT_EQ(ErrorOf(OpenPlainFileAt(dir.get(), "file", O_RDONLY)), 0);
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
