#include "pkg/sys/path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <ios>
#include <latch>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/sys/sys_error.h"
#include "tests/support/case_name.h"
#include "tests/support/require.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/syscall_filter.h"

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
  // The trailing slash leaves an empty last part, so the whole name counts as the directory.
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
  // Asks the kernel where the held descriptor really is instead of using `dir_text`, so a walk
  // whose text and descriptor disagree would show up here.
  return JoinPath(fs::read_symlink("/proc/self/fd/" + std::to_string(resolved->dir.get())).string(),
                  resolved->name);
}
// Must spell the error just as Resolved does, since tests compare the two as strings.
std::string Errno(int err) { return "<errno " + std::to_string(err) + ">"; }

class PathTest : public ::valmond::testing::ScratchDirTest {};

TEST_F(PathTest, FollowsChainsOfLinksToTheirEnd) {
  fs::create_directory(Path("real"));
  fs::create_symlink("real/s.json", Path("one"));     // relative, need not exist
  fs::create_symlink(Path("one"), Path("real/two"));  // absolute
  fs::create_symlink("two", Path("real/three"));      // relative to its own directory
  fs::create_symlink("real", Path("dir"));            // a directory on the way
  // The walk goes from real/three to real/two, by the absolute path to one, and from there to
  // real/s.json. That file does not exist, which is no error for a last part.
  EXPECT_EQ(Resolved(Path("real/three")), Path("real/s.json"));
  EXPECT_EQ(Resolved(Path("dir/three")), Path("real/s.json"));
  // The link is followed before ".." is looked up, so ".." is the parent of real, which is the
  // scratch directory.
  EXPECT_EQ(Resolved(Path("dir/../plain")), Path("plain"));
  EXPECT_EQ(Resolved(Path("plain")), Path("plain"));
}

TEST_F(PathTest, FortyLinksResolveAndOneMoreIsALoop) {
  // link0 -> link1 -> ... -> linkN -> target
  auto chain = [&](const std::string& prefix, int links) {
    for (int i = 0; i < links; i++) {
      // With 40 links, forty0 to forty38 each point to the next one and forty39 points to
      // "target".
      std::string next = i + 1 < links ? prefix + std::to_string(i + 1) : "target";
      fs::create_symlink(next, Path(prefix + std::to_string(i)));
    }
    return Resolved(Path(prefix + "0"));
  };
  EXPECT_EQ(chain("forty", 40), Path("target"));
  // The counter reaches 41 at the last link, one over the limit, although this chain does have an
  // end.
  EXPECT_EQ(chain("fortyone", 41), Errno(ELOOP));
  fs::create_symlink("self", Path("self"));
  EXPECT_EQ(Resolved(Path("self")), Errno(ELOOP));
}

TEST_F(PathTest, MakesMissingDirectoriesOneByOne) {
  std::string path = Path("a/b/c/s.json");
  // Without kCreate the walk stops at the first missing directory, "a", and leaves nothing behind.
  EXPECT_EQ(Resolved(path), Errno(ENOENT));
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(Resolved(path, MissingDirectories::kCreate), path);
  EXPECT_EQ(fs::status(Path("a/b/c")).permissions() & fs::perms::all,
            fs::perms::owner_all & ~fs::perms(umask(umask(0))));
  WriteFileForTest(Path("file"));
  // "file" exists, so kCreate makes nothing in its place, and opening it with O_DIRECTORY gives
  // ENOTDIR. The failure names the part that could not be entered, not the whole path.
  auto failed = ResolvePath(Path("file/s.json"), MissingDirectories::kCreate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().err, ENOTDIR);
  EXPECT_EQ(failed.error().dir, Path("file"));
}

TEST_F(PathTest, RunsMakingTheSameDirectoriesAtOnceAllSucceed) {
  constexpr int kRuns = 16;
  for (int round = 0; round < 50; round++) {
    // A new top directory for each round, so that the threads race again to make all four levels.
    std::string path = Path(std::to_string(round) + "/x/y/z/s.json");
    std::vector<std::string> results(kRuns);
    std::latch start(kRuns);
    std::vector<std::thread> threads;
    for (std::string& result : results) {
      // `result` refers to the thread's own element of `results`, so it stays valid after this
      // loop and needs no lock. The vector must not change size while the threads run.
      threads.emplace_back([&] {
        start.arrive_and_wait();  // all at the same moment
        result = Resolved(path, MissingDirectories::kCreate);
      });
    }
    for (std::thread& t : threads) t.join();
    // A thread that loses the race for a directory gets EEXIST from mkdirat and must enter the
    // winner's directory, so the 16 results have to be the same path.
    ASSERT_EQ(results, std::vector<std::string>(kRuns, path)) << "round " << round;
  }
}

TEST_F(PathTest, DeepPathsNeverExhaustTheStack) {
  std::string deep;
  for (int i = 0; i < 2000; i++) deep += "d/";  // 4,000 bytes: within PATH_MAX
  // The 4,000 bytes leave 95 below PATH_MAX for the scratch path, a slash and "s.json", so a long
  // scratch path would make this fail with ENAMETOOLONG.
  EXPECT_EQ(Resolved(Path(deep + "s.json"), MissingDirectories::kCreate), Path(deep + "s.json"));
  std::string deeper;
  for (int i = 0; i < 40000; i++) deeper += "a/";  // 80,000 bytes
  auto failed = ResolvePath(Path(deeper + "s.json"), MissingDirectories::kCreate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().err, ENAMETOOLONG);
  // The length is checked before the walk begins, so not even the first "a" is made.
  EXPECT_FALSE(fs::exists(Path("a")));
}

// The trust rule on the way to a file, whoever owns what. Run as root; 1234
// is another user. Each layout is made in the scratch directory (root's):
// "home" belongs to 1234 (mode 0755) and "shared" is root's, 01777.
struct TrustCase {
  const char* name;
  // "d name owner mode", "l name owner target", "h name 0 target" (a hard link)
  std::vector<const char*> layout;
  const char* path;  // walked, from the scratch directory
  MissingDirectories missing;
  const char* resolves_to;  // the file it names, or "" where the rule refuses
};
VALMOND_PRINT_CASE_AS(TrustCase, name)

class TrustRuleTest : public PathTest, public ::testing::WithParamInterface<TrustCase> {
 protected:
  // Lays out `line`, whose targets and names are inside the scratch
  // directory ("/" in a target standing for it).
  void Make(std::string line) {
    // The kind is one letter followed by one space, so the fields begin at index 2. "d home 1234
    // 0755" gives kind d, name home, owner 1234 and mode 0755.
    char kind = line[0];
    std::istringstream fields(line.substr(2));
    std::string name, target;
    unsigned owner = 0, mode = 0;
    fields >> name >> owner;
    std::string at = Path(name);
    if (kind == 'd') {
      // The owner has been read in decimal by now; only the mode is octal, so "1777" sets the
      // sticky bit and full access for everyone.
      fields >> std::oct >> mode;
      fs::create_directory(at);
      // The umask takes bits away when a directory is created, so the exact mode has to be set
      // afterwards.
      ASSERT_EQ(chmod(at.c_str(), mode), 0);
    } else if (kind == 'h') {
      // A second name for what `target` names (a link itself, not followed).
      fields >> target;
      ASSERT_EQ(linkat(AT_FDCWD, Path(target).c_str(), AT_FDCWD, at.c_str(), 0), 0) << line;
      // Both names share one inode, so the lchown below would change the owner of the first name
      // too.
      return;
    } else {
      fields >> target;
      // "/secret" becomes an absolute path inside the scratch directory, while "real.json" stays
      // relative to the directory that holds the link.
      fs::create_symlink(target.starts_with("/") ? Path(target.substr(1)) : target, at);
    }
    // lchown changes the link itself; chown would go on to its target, which may not exist.
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << line;
  }
};

TEST_P(TrustRuleTest, TakesOnlyWhatTheRuleAllows) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give links and directories other owners"));
  const TrustCase& c = GetParam();
  for (const char* line : c.layout) Make(line);
  auto resolved = ResolvePath(Path(c.path), c.missing);
  // A refusal must come as EACCES with a reason. EACCES with an empty reason would be an ordinary
  // permission error from a system call.
  if (*c.resolves_to == '\0') {
    ASSERT_FALSE(resolved.has_value()) << "resolved to " << Resolved(Path(c.path));
    EXPECT_EQ(resolved.error().err, EACCES);
    EXPECT_NE(resolved.error().refusal, "");
    // These two matter for the kCreate cases: the walk has to refuse before mkdirat, not after it.
    EXPECT_FALSE(fs::exists(Path("home/new"))) << "made below another user's directory";
    EXPECT_FALSE(fs::exists(Path("group/new"))) << "made where others may write";
  } else {
    // Resolves the path a second time to get its real location, which must not depend on the first
    // walk.
    EXPECT_EQ(Resolved(Path(c.path), c.missing), Path(c.resolves_to));
  }
}

constexpr auto kCreate = MissingDirectories::kCreate;
constexpr auto kFail = MissingDirectories::kFail;
const char* const kHome = "d home 1234 0755";
const char* const kShared = "d shared 0 1777";

// Owner 0 is the user the test runs as, and 1234 and 65534 are others. In the first case the link
// belongs to 1234 like its directory, which the second case shows to be accepted; the walk fails
// because the link leads out of that user's tree.
INSTANTIATE_TEST_SUITE_P(
    Rule, TrustRuleTest,
    ::testing::Values(
        // Once in another user's directory, only that user's things.
        TrustCase{"link_out_of_another_users_directory",
                  {kHome, "l home/state.json 1234 /secret"},
                  "home/state.json",
                  kFail,
                  ""},
        TrustCase{"link_within_another_users_directory",
                  {kHome, "l home/state.json 1234 real.json"},
                  "home/state.json",
                  kFail,
                  "home/real.json"},
        TrustCase{"roots_link_in_another_users_directory",
                  {kHome, "l home/state.json 0 real.json"},
                  "home/state.json",
                  kFail,
                  ""},
        TrustCase{"dot_dot_out_of_another_users_directory", {kHome}, "home/../secret", kFail, ""},
        TrustCase{"roots_directory_below_another_users",
                  {kHome, "d home/sub 0 0755"},
                  "home/sub/state.json",
                  kFail,
                  ""},
        TrustCase{"that_users_directory_below_its_own",
                  {kHome, "d home/sub 1234 0755"},
                  "home/sub/state.json",
                  kFail,
                  "home/sub/state.json"},
        TrustCase{
            "making_a_directory_below_another_users", {kHome}, "home/new/state.json", kCreate, ""},
        TrustCase{"another_users_directory_in_a_shared_one",
                  {kShared, "d shared/valmond 1234 0755", "l shared/valmond/state.json 1234 /s"},
                  "shared/valmond/state.json",
                  kFail,
                  ""},
        // In a sticky world-writable directory: the kernel's protected_symlinks.
        TrustCase{"others_link_in_sticky_world_writable",
                  {kShared, "l shared/state.json 1234 /secret"},
                  "shared/state.json",
                  kFail,
                  ""},
        TrustCase{"others_link_as_a_directory_in_sticky_world_writable",
                  {kShared, "l shared/vdir 1234 /victim"},
                  "shared/vdir/state.json",
                  kCreate,
                  ""},
        TrustCase{"own_link_in_sticky_world_writable",
                  {kShared, "l shared/state.json 0 /secret"},
                  "shared/state.json",
                  kFail,
                  "secret"},
        TrustCase{"others_link_in_sticky_group_writable",
                  {"d group 0 1775", "l group/state.json 1234 /secret"},
                  "group/state.json",
                  kFail,
                  ""},
        TrustCase{"second_name_for_roots_link_in_sticky_world_writable",
                  {kShared, "l link 0 /secret", "h shared/state.json 0 link"},
                  "shared/state.json",
                  kFail,
                  ""},
        // Not sticky, and others may write into it: nothing is taken there.
        TrustCase{"others_link_not_sticky",
                  {"d open 0 0777", "l open/state.json 1234 /secret"},
                  "open/state.json",
                  kFail,
                  ""},
        TrustCase{"roots_link_in_group_writable",
                  {"d group 0 0775", "l group/state.json 0 /secret"},
                  "group/state.json",
                  kFail,
                  ""},
        TrustCase{
            "making_in_group_writable", {"d group 0 0775"}, "group/new/state.json", kCreate, ""},
        TrustCase{"roots_directory_in_group_writable",
                  {"d group 0 0775", "d group/sub 0 0755"},
                  "group/sub/state.json",
                  kFail,
                  ""},
        // The tree's owner stays the first one: another user's directory
        // inside it is not that user's tree.
        TrustCase{"from_one_users_directory_into_anothers",
                  {kHome, "d home/b 65534 0755"},
                  "home/b/state.json",
                  kFail,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule judges each link where the walk sees one. A directory swapped for
// another user's link between the look at it and the entry into it must
// not be entered through that link, which the rule would have refused.
TEST_F(PathTest, DirectorySwappedForALinkMidWalkIsNotEntered) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give a link another owner"));
  std::string shared = Path("shared");
  std::string elsewhere = Path("elsewhere");
  fs::create_directories(shared + "/valmond");
  fs::create_directory(elsewhere);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  int status = ::valmond::testing::InChild([&] {
    bool filtered = ::valmond::testing::BeforeEachOpen(O_DIRECTORY, [&](int dir, const char* name) {
      if (std::string_view(name) != "valmond") return;
      renameat(dir, "valmond", dir, "valmond.old");
      symlinkat(elsewhere.c_str(), dir, "valmond");
      fchownat(dir, "valmond", 1234, 1234, AT_SYMLINK_NOFOLLOW);
    });
    if (!filtered) return ::valmond::testing::kNoFilter;
    auto resolved = ResolvePath(shared + "/valmond/state.json", MissingDirectories::kFail);
    return resolved ? 1 : 0;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0) << "the walk went on through the swapped-in link";
  EXPECT_TRUE(fs::is_symlink(shared + "/valmond")) << "the swap did not happen";
}

// Below a directory others may write, each step goes through the directory
// above it, held open: one on the way swapped for a link to another tree
// once the walk has passed it leads nowhere else. Looked up by its whole
// path, the next step would follow that link.
TEST_F(PathTest, DirectorySwappedBehindTheWalkIsNotFollowed) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give a link another owner"));
  std::string shared = Path("shared");
  std::string passed = shared + "/valmond";
  fs::create_directories(passed + "/sub");
  fs::create_directories(Path("elsewhere/sub"));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  int status = ::valmond::testing::InChild([&] {
    std::atomic<bool> swapped = false;
    bool filtered = ::valmond::testing::BeforeEachOpen(O_DIRECTORY, [&](int, const char* name) {
      std::string_view opened(name);
      if (opened != "sub" && !opened.ends_with("/valmond/sub")) return;
      if (swapped.exchange(true)) return;
      rename(passed.c_str(), (passed + ".old").c_str());
      symlink(Path("elsewhere").c_str(), passed.c_str());
      lchown(passed.c_str(), 1234, 1234);
    });
    if (!filtered) return ::valmond::testing::kNoFilter;
    auto resolved = ResolvePath(passed + "/sub/state.json", MissingDirectories::kFail);
    if (!resolved) return 2;
    struct stat reached {
    }, real{};
    if (fstat(resolved->dir.get(), &reached) != 0 ||
        stat((passed + ".old/sub").c_str(), &real) != 0) {
      return 3;
    }
    return reached.st_ino == real.st_ino ? 0 : 1;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0) << "1: followed the swapped-in link, 2: no walk, 3: no swap";
  EXPECT_TRUE(fs::is_symlink(passed)) << "the swap did not happen";
}

// What may stand where a regular file belongs.
struct SpecialCase {
  const char* name;
  // Makes the special file at `path`; the errors below are what OpenPlainFileAt then returns for
  // it.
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
  // `sa` starts out zeroed and the copy stops one byte short, so the path always ends in a null.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  close(fd);  // the socket file stays
}
// A link to an existing device needs no right to make device nodes. ResolvePath follows it, so the
// opener gets the name "null" in /dev and not a link.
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
  // O_CREAT changes nothing for the files made here, since they exist already; it shows that
  // creating does not get past the check of the kind.
  auto for_writing = OpenPlainFileAt(target->dir.get(), target->name, O_RDWR | O_CREAT, 0666);
  EXPECT_EQ(ErrorOf(for_writing), c.write_error);
}

TEST_F(PathTest, OpenerNeverFollowsALinkItself) {
  WriteFileForTest(Path("file"));
  fs::create_symlink("file", Path("link"));
  // Opens the scratch directory directly, because ResolvePath would follow "link" and hand over
  // "file" instead.
  UniqueFd dir(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The first look lets links through, so ELOOP comes from openat with O_NOFOLLOW and not from the
  // check of the kind.
  EXPECT_EQ(ErrorOf(OpenPlainFileAt(dir.get(), "link", O_RDONLY)), ELOOP);
  EXPECT_EQ(ErrorOf(OpenPlainFileAt(dir.get(), "link", O_RDWR | O_CREAT, 0666)), ELOOP);
  EXPECT_EQ(ErrorOf(OpenPlainFileAt(dir.get(), "file", O_RDONLY)), 0);
}

// The FIFO, the socket and the device are already told apart by the look before the open. A
// directory counts as plain, so it opens for reading, and EISDIR for writing comes from openat
// itself.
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
