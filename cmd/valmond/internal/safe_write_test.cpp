#include "cmd/valmond/internal/safe_write.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sys/identity.h"
#include "pkg/sys/path.h"
#include "pkg/sys/side_files.h"
#include "tests/support/case_name.h"
#include "tests/support/files.h"
#include "tests/support/require.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/syscall_filter.h"

namespace valmond::internal {
namespace {

namespace fs = std::filesystem;
using ::valmond::testing::ReadFileOr;
using ::valmond::testing::WriteFile;

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as the unprivileged user; returns its exit
// status (the body's return value).
int RunAsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class SafeWriteTest : public ::valmond::testing::ScratchDirTest {
 protected:
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SafeWriteTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  std::ofstream(Path("s.json")) << "old content that is longer";
  ino_t before = fs::hard_link_count(Path("s.json"));
  EXPECT_TRUE(WriteFileSafely(Path("s.json"), "new").empty());
  EXPECT_EQ(ReadFileOr(Path("s.json")), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"s.json"});
  EXPECT_EQ(fs::hard_link_count(Path("s.json")), before);
}

struct OwnerCase {
  const char* name;
  uid_t uid;
  gid_t gid;
};
VALMOND_PRINT_CASE_AS(OwnerCase, name)

class OwnerTest : public SafeWriteTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTest, KeepsModeAndOwner) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give the file another owner"));
  const OwnerCase& c = GetParam();
  std::ofstream(Path("s.json")) << "old";
  ASSERT_EQ(chmod(Path("s.json").c_str(), 0640), 0);
  ASSERT_EQ(chown(Path("s.json").c_str(), c.uid, c.gid), 0);
  EXPECT_TRUE(WriteFileSafely(Path("s.json"), "new").empty());
  struct stat st {};
  ASSERT_EQ(stat(Path("s.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, c.uid);
  EXPECT_EQ(st.st_gid, c.gid);
  EXPECT_EQ(ReadFileOr(Path("s.json")), "new");
}

// Run as root (0:0).
INSTANTIATE_TEST_SUITE_P(Owners, OwnerTest,
                         ::testing::Values(OwnerCase{"other_user_and_group", 1234, 5678},
                                           OwnerCase{"other_group_only", 0, 5678},
                                           OwnerCase{"other_user_only", 1234, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything about a file a replacement must carry over: owner, group, mode
// (set-ID and sticky bits too), link count and every extended attribute
// (ACLs and security labels are ones).
std::string Identity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "<missing>";
  std::ostringstream out;
  out << st.st_uid << ":" << st.st_gid << " mode " << std::oct << (st.st_mode & 07777) << std::dec
      << " links " << st.st_nlink;
  std::string names(65536, '\0');
  ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
  std::vector<std::string> sorted;
  for (ssize_t at = 0; at < size;) {
    std::string name(names.c_str() + at);
    at += ssize_t(name.size()) + 1;
    sorted.push_back(name);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    std::string value(65536, '\0');
    ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out << " " << name << "=" << (n < 0 ? "<unreadable>" : value.substr(0, size_t(n)));
  }
  return out.str();
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// A state file with something a replacement could lose, and what the store
// must do with it.
struct KeepCase {
  const char* name;
  // Makes the old file at `path` (in `dir`) what the case is about.
  std::function<void(const std::string& dir, const std::string& path)> setup;
  uid_t run_as;
  bool replaced;             // a new file (else rewritten where it stands)
  const char* refused;       // the open's error text when the store must fail
  bool needs_admin = false;  // trusted.* and security.* attributes take CAP_SYS_ADMIN
};
VALMOND_PRINT_CASE_AS(KeepCase, name)

// A store by `write` (of "new" at the path it is given), the way a run
// makes it.
using Writer = std::function<std::vector<WriteFailure>(const std::string& path)>;

std::vector<WriteFailure> WriteDirectly(const std::string& path) {
  return WriteFileSafely(path, "new");
}

// Readied first, as a run does while it waits for its listing.
std::vector<WriteFailure> WritePrepared(const std::string& path) {
  auto target = sys::ResolvePath(path, sys::MissingDirectories::kFail);
  if (!target) return {{WriteStep::kOpen, "walk failed"}};
  PreparedWrite prepared = PrepareWrite(*target);
  return WriteFileAt(*target, path, "new", prepared);
}

class KeepTest : public SafeWriteTest, public ::testing::WithParamInterface<KeepCase> {
 protected:
  // Sets the case up; false where the machine cannot.
  bool Arrange(const KeepCase& c) {
    if (c.needs_admin && !sys::HasCapability(CAP_SYS_ADMIN)) return false;
    std::ofstream(Path("s.json")) << "old content, longer than the new";
    c.setup(dir_, Path("s.json"));
    return true;
  }
  // Runs `body` as the case's user; its status.
  int AsTheRun(const KeepCase& c, const std::function<int()>& body) {
    return c.run_as == 0 ? body() : RunAsNobody(body);
  }

  void StoreKeepsWhatTheFileHad(const Writer& write) {
    VALMOND_NEEDS(::valmond::testing::MissingRoot("to give files owners, labels and flags"));
    const KeepCase& c = GetParam();
    VALMOND_NEEDS(Arrange(c) ? ""
                             : "needs CAP_SYS_ADMIN to set trusted.* and security.* attributes");
    std::string path = Path("s.json");
    std::string before = Identity(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ino_t inode = st.st_ino;
    std::string want = c.refused ? std::string("open ") + path + ": " + c.refused : "";
    int status = AsTheRun(c, [&] {
      auto failures = write(path);
      std::string got = failures.empty() ? "" : failures[0].text;
      return got == want && failures.size() <= 1 ? 0 : 1;
    });
    Shell("chattr -a " + dir_.string() + " 2>/dev/null");
    EXPECT_EQ(status, 0) << "the store did not end as expected: " << (want.empty() ? "ok" : want);
    EXPECT_EQ(Identity(path), before);
    EXPECT_EQ(ReadFileOr(path), c.refused ? "old content, longer than the new" : "new");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino != inode, c.replaced);
    for (const std::string& name : Entries()) EXPECT_FALSE(name.starts_with(".s.json")) << name;
  }
};

TEST_P(KeepTest, StoreKeepsWhatTheFileHad) { StoreKeepsWhatTheFileHad(WriteDirectly); }

TEST_P(KeepTest, PreparedStoreKeepsTheSame) { StoreKeepsWhatTheFileHad(WritePrepared); }

// A store readied for a run whose listing then fails is dropped: whatever
// way it was to take, nothing of it may show.
TEST_P(KeepTest, PreparedStoreDroppedLeavesNoTrace) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give files owners, labels and flags"));
  const KeepCase& c = GetParam();
  VALMOND_NEEDS(Arrange(c) ? "" : "needs CAP_SYS_ADMIN to set trusted.* and security.* attributes");
  std::string path = Path("s.json");
  std::string before = Identity(path);
  std::vector<std::string> entries = Entries();
  struct stat st {
  }, after{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int status = AsTheRun(c, [&] {
    auto target = sys::ResolvePath(path, sys::MissingDirectories::kFail);
    if (!target) return 1;
    PreparedWrite dropped = PrepareWrite(*target);
    return 0;
  });
  Shell("chattr -a " + dir_.string() + " 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Identity(path), before);
  EXPECT_EQ(ReadFileOr(path), "old content, longer than the new");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(Entries(), entries);
}

void SetAttribute(const std::string& path, const char* name, const char* value) {
  ASSERT_EQ(setxattr(path.c_str(), name, value, strlen(value), 0), 0) << name;
}
void OwnedByNobody(const std::string& dir, const std::string& path, mode_t mode) {
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeepTest,
    ::testing::Values(KeepCase{"acl",
                               [](const std::string&, const std::string& path) {
                                 ASSERT_EQ(Shell("setfacl -m u:1234:rw,g:5678:r " + path), 0);
                               },
                               0, true, nullptr},
                      KeepCase{"extended_attributes_and_labels",
                               [](const std::string&, const std::string& path) {
                                 SetAttribute(path, "user.note", "kept");
                                 SetAttribute(path, "trusted.note", "kept too");
                                 SetAttribute(path, "security.valmond", "label");
                               },
                               0, true, nullptr, true},
                      // (root's: another user's file in this root directory
                      // is its own lock, and rewritten in place)
                      KeepCase{"set_id_and_sticky_bits",
                               [](const std::string&, const std::string& path) {
                                 ASSERT_EQ(chown(path.c_str(), 0, 5678), 0);
                                 ASSERT_EQ(chmod(path.c_str(), 07640), 0);
                               },
                               0, true, nullptr},
                      // A new file there would get the directory's group.
                      KeepCase{"set_group_id_directory",
                               [](const std::string& dir, const std::string& path) {
                                 ASSERT_EQ(chown(dir.c_str(), 0, kNobody), 0);
                                 ASSERT_EQ(chmod(dir.c_str(), 02755), 0);
                                 ASSERT_EQ(chmod(path.c_str(), 0640), 0);
                               },
                               0, true, nullptr},
                      // A replacement would split the two names.
                      KeepCase{"second_hard_link",
                               [](const std::string& dir, const std::string& path) {
                                 ASSERT_EQ(link(path.c_str(), (dir + "/other-name").c_str()), 0);
                               },
                               0, false, nullptr},
                      // No rename or removal is possible there: nothing may be left behind.
                      KeepCase{"append_only_directory",
                               [](const std::string& dir, const std::string&) {
                                 ASSERT_EQ(Shell("chattr +a " + dir), 0);
                               },
                               0, false, nullptr},
                      // The replacement must not take the directory's default ACL.
                      KeepCase{"no_acl_in_a_directory_with_a_default_acl",
                               [](const std::string& dir, const std::string&) {
                                 ASSERT_EQ(Shell("setfacl -d -m u:1234:rw,o::- " + dir), 0);
                               },
                               0, true, nullptr},
                      // A label this user may not set: kept by rewriting in place.
                      KeepCase{"label_the_user_may_not_set",
                               [](const std::string& dir, const std::string& path) {
                                 SetAttribute(path, "security.valmond", "label");
                                 OwnedByNobody(dir, path, 0644);
                               },
                               kNobody, false, nullptr, true},
                      // A write by a run without CAP_FSETID clears them.
                      KeepCase{"set_id_bits_as_owner",
                               [](const std::string& dir, const std::string& path) {
                                 OwnedByNobody(dir, path, 06640);
                               },
                               kNobody, true, nullptr},
                      KeepCase{"mode_000_as_owner",
                               [](const std::string& dir, const std::string& path) {
                                 OwnedByNobody(dir, path, 0);
                               },
                               kNobody, false, "permission denied"},
                      KeepCase{"mode_0444_as_owner",
                               [](const std::string& dir, const std::string& path) {
                                 OwnedByNobody(dir, path, 0444);
                               },
                               kNobody, false, "permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// A first state file gets exactly what open(O_CREAT, 0666) gives a file in
// its directory: the umask, or the directory's default ACL, applied.
struct NewFileCase {
  const char* name;
  mode_t umask;
  const char* default_acl;  // setfacl -d -m's argument, or ""
};
VALMOND_PRINT_CASE_AS(NewFileCase, name)

class NewFileTest : public SafeWriteTest, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(NewFileTest, GetsWhatOpenWouldGiveIt) {
  const NewFileCase& c = GetParam();
  if (*c.default_acl) {
    VALMOND_NEEDS(Shell("command -v setfacl >/dev/null") == 0 ? "" : "needs setfacl (acl)");
    ASSERT_EQ(Shell("setfacl -d -m " + std::string(c.default_acl) + " " + dir_.string()), 0);
  }
  mode_t old = umask(c.umask);
  close(open(Path("by-open").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  auto failures = WriteFileSafely(Path("s.json"), "x");
  umask(old);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(Identity(Path("s.json")), Identity(Path("by-open")));
}

INSTANTIATE_TEST_SUITE_P(
    Creation, NewFileTest,
    ::testing::Values(NewFileCase{"umask_022", 022, ""}, NewFileCase{"umask_027", 027, ""},
                      NewFileCase{"umask_002", 002, ""},
                      NewFileCase{"default_acl_closed_to_others", 0, "u::rw,g::r,o::-"},
                      NewFileCase{"default_acl_naming_a_user", 022, "u::rw,u:1234:rw,g::r,o::r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeWriteTest, ReplacesTheFileALinkLeadsTo) {
  fs::create_directory(Path("real"));
  std::ofstream(Path("real/s.json")) << "old";
  fs::create_symlink("real/s.json", Path("link.json"));
  EXPECT_TRUE(WriteFileSafely(Path("link.json"), "new").empty());
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  EXPECT_EQ(ReadFileOr(Path("real/s.json")), "new");
}

TEST_F(SafeWriteTest, FallsBackToInPlaceWithoutDirectoryWriteAccess) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to switch users"));
  std::ofstream(Path("s.json")) << "old content, longer than the new";
  ASSERT_EQ(chown(Path("s.json").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // nobody may not create files here
  std::string path = Path("s.json");
  int status = RunAsNobody([&] { return WriteFileSafely(path, "new").empty() ? 0 : 1; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileOr(path), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"s.json"});
}

// An unnamed temporary file is named by its descriptor where the kernel
// lets the process that opened it, else through /proc, and either way no
// named one is made.
TEST_F(SafeWriteTest, UnnamedTemporaryIsNamedByItsDescriptorOrThroughProc) {
  std::string path = Path("s.json");
  for (bool refused : {false, true}) {
    std::ofstream(path) << "old";
    int status = ::valmond::testing::InChild([&] {
      std::mutex mu;
      std::vector<std::uint64_t> links;  // the flags of each linkat
      if ((refused && !::valmond::testing::RefuseLinkingDescriptors()) ||
          !::valmond::testing::BeforeEachCall({SYS_linkat}, [&](long, const std::uint64_t* args) {
            std::lock_guard hold(mu);
            links.push_back(args[4]);
          })) {
        return ::valmond::testing::kNoFilter;
      }
      bool stored = WriteFileSafely(path, "new").empty() && ReadFileOr(path) == "new";
      std::lock_guard hold(mu);
      // A refused call fails before the filter that watches it sees it.
      std::vector<std::uint64_t> expected = {
          std::uint64_t(refused ? AT_SYMLINK_FOLLOW : AT_EMPTY_PATH)};
      if (!stored) return 1;
      return links == expected ? 0 : 2;
    });
    ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
    EXPECT_EQ(status, 0) << (refused ? "descriptor refused" : "descriptor allowed")
                         << "; 1: not stored, 2: not linked as expected";
    EXPECT_EQ(Entries(), std::vector<std::string>{"s.json"});
  }
}

// Where neither its descriptor (a kernel before 6.10, without
// CAP_DAC_READ_SEARCH) nor /proc can name an unnamed temporary file, a named
// one takes its place.
TEST_F(SafeWriteTest, WithoutProcANamedTemporaryIsUsed) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to hide /proc and switch users"));
  std::string path = Path("s.json");
  std::ofstream(path) << "old";
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ino_t old_inode = before.st_ino;
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0) {
      _exit(77);
    }
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    if (!::valmond::testing::RefuseLinkingDescriptors()) _exit(::valmond::testing::kNoFilter);
    _exit(WriteFileSafely(path, "new").empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount namespace here";
  ASSERT_NE(WEXITSTATUS(status), ::valmond::testing::kNoFilter)
      << "cannot install a system call filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileOr(path), "new");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, old_inode) << "rewritten in place, not replaced";
  EXPECT_EQ(Entries(), std::vector<std::string>{"s.json"});
}

// Runs `body` in a child with a mount namespace of its own (so what it
// mounts vanishes with it); its exit status, 77 where it cannot have one.
int InOwnMountNamespace(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(77);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// A file mounted over the path cannot be renamed over: it is rewritten
// where it stands, and no temporary is left.
TEST_F(SafeWriteTest, FileMountedOverThePathIsRewrittenInPlace) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a file over the state path"));
  std::string path = Path("s.json"), source = Path("elsewhere.json");
  std::ofstream(path) << "old";
  std::ofstream(source) << "old, mounted";
  int status = InOwnMountNamespace([&] {
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    bool ok = WriteFileSafely(path, "new").empty() && ReadFileOr(path) == "new" &&
              Entries() == std::vector<std::string>{"elsewhere.json", "s.json"};
    return ok ? 0 : 1;
  });
  ASSERT_NE(status, 77) << "cannot bind-mount here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileOr(source), "new");
}

// Where unnamed files are not supported, a named temporary is filled; when
// that fails (the file system is full), it is removed.
TEST_F(SafeWriteTest, FailedNamedTemporaryIsRemoved) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a small tmpfs"));
  std::string path = Path("s.json");
  std::string text(80 * 1024, 'x');  // more than the 64 KiB file system holds
  int status = InOwnMountNamespace([&] {
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    std::ofstream(path) << "old";
    if (!::valmond::testing::RefuseUnnamedFiles()) return ::valmond::testing::kNoFilter;
    auto failures = WriteFileSafely(path, text);
    bool ok = failures.size() == 1 &&
              failures[0].text == "write " + path + ": no space left on device" &&
              ReadFileOr(path) == "old" && Entries() == std::vector<std::string>{"s.json"};
    return ok ? 0 : 1;
  });
  ASSERT_NE(status, 77) << "cannot mount here";
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0);
}

// A named temporary is always a new file, never one found at its name:
// what another process puts there first (a hard link to a file the run must
// not write, here) is left alone, and another name is taken.
TEST_F(SafeWriteTest, NamedTemporaryIsNeverAFileFoundAtItsName) {
  std::string path = Path("s.json");
  std::string victim = Path("victim");
  std::ofstream(path) << "old";
  std::ofstream(victim) << "not the run's";
  int status = ::valmond::testing::InChild([&] {
    std::atomic<int> temporaries = 0;
    bool filtered = ::valmond::testing::RefuseUnnamedFiles() &&
                    ::valmond::testing::BeforeEachOpen(O_CREAT, [&](int dir, const char* name) {
                      if (!sys::IsTemporaryName(name, "s.json")) return;
                      if (temporaries++ == 0) linkat(AT_FDCWD, victim.c_str(), dir, name, 0);
                    });
    if (!filtered) return ::valmond::testing::kNoFilter;
    bool stored = WriteFileSafely(path, "new").empty();
    return stored && temporaries == 2 && ReadFileOr(path) == "new" ? 0 : 1;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileOr(victim), "not the run's");
}

// The new file reaches the disk before it takes the old one's name: a crash
// just after the rename must find the new content, never an empty file.
// Every rename is held while the test looks at what it is about to rename.
TEST_F(SafeWriteTest, FlushesTheNewFileBeforeItTakesTheName) {
  std::string path = Path("s.json");
  for (bool unnamed : {true, false}) {
    std::ofstream(path) << "old";
    int status = ::valmond::testing::InChild([&] {
      std::mutex mu;
      std::set<std::pair<dev_t, ino_t>> flushed;
      int renames = 0, unflushed = 0;
      std::vector<long> calls = {SYS_fsync, SYS_fdatasync, SYS_pwritev2, SYS_renameat2};
#ifdef SYS_renameat
      calls.push_back(SYS_renameat);
#endif
      bool filtered =
          (unnamed || ::valmond::testing::RefuseUnnamedFiles()) &&
          ::valmond::testing::BeforeEachCall(calls, [&](long nr, const std::uint64_t* args) {
            std::lock_guard hold(mu);
            struct stat st {};
            // A synchronous write flushes what it writes, as fsync would.
            bool synchronous = nr == SYS_pwritev2 && (args[5] & RWF_SYNC) != 0;
            if (nr == SYS_fsync || nr == SYS_fdatasync || synchronous) {
              if (fstat(int(args[0]), &st) == 0) flushed.insert({st.st_dev, st.st_ino});
              return;
            }
            if (nr == SYS_pwritev2) return;
            auto from = std::bit_cast<const char*>(static_cast<std::uintptr_t>(args[1]));
            if (fstatat(int(args[0]), from, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            renames++;
            if (!flushed.contains({st.st_dev, st.st_ino})) unflushed++;
          });
      if (!filtered) return ::valmond::testing::kNoFilter;
      bool stored = WriteFileSafely(path, "new").empty() && ReadFileOr(path) == "new";
      std::lock_guard hold(mu);
      if (!stored) return 1;
      return renames == 1 && unflushed == 0 ? 0 : 2;
    });
    ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
    EXPECT_EQ(status, 0) << (unnamed ? "unnamed" : "named")
                         << " temporary; 1: not stored, 2: renamed before it was flushed";
  }
}

// The rename itself is made durable: after it, the directory is flushed
// through a descriptor that can flush it (an O_PATH one cannot).
TEST_F(SafeWriteTest, FlushesTheDirectoryAfterTheRename) {
  std::string path = Path("s.json");
  struct stat dir {};
  ASSERT_EQ(stat(dir_.c_str(), &dir), 0);
  std::ofstream(path) << "old";
  int status = ::valmond::testing::InChild([&] {
    std::mutex mu;
    bool renamed = false, flushed_after = false;
    std::vector<long> calls = {SYS_fsync, SYS_fdatasync, SYS_renameat2};
#ifdef SYS_renameat
    calls.push_back(SYS_renameat);
#endif
    bool filtered =
        ::valmond::testing::BeforeEachCall(calls, [&](long nr, const std::uint64_t* args) {
          std::lock_guard hold(mu);
          if (nr != SYS_fsync && nr != SYS_fdatasync) {
            renamed = true;
            return;
          }
          struct stat st {};
          int fd = int(args[0]);
          bool can_flush = (fcntl(fd, F_GETFL) & O_PATH) == 0;
          if (renamed && can_flush && fstat(fd, &st) == 0 && st.st_dev == dir.st_dev &&
              st.st_ino == dir.st_ino) {
            flushed_after = true;
          }
        });
    if (!filtered) return ::valmond::testing::kNoFilter;
    bool stored = WriteFileSafely(path, "new").empty() && ReadFileOr(path) == "new";
    std::lock_guard hold(mu);
    if (!stored) return 1;
    return flushed_after ? 0 : 2;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0) << "1: not stored, 2: the directory not flushed after the rename";
}

// Readied ahead, a store makes nothing: not even the file it looked at and
// then found gone (a run whose listing fails must leave no empty file).
// Finished, it writes the file anew.
TEST_F(SafeWriteTest, PreparingMakesNoFileThatVanishedMeanwhile) {
  std::string path = Path("s.json");
  std::ofstream(path) << "old";
  int status = ::valmond::testing::InChild([&] {
    bool filtered = ::valmond::testing::BeforeEachOpen(O_RDWR, [&](int dir, const char* name) {
      if (std::string_view(name) == "s.json") unlinkat(dir, name, 0);
    });
    if (!filtered) return ::valmond::testing::kNoFilter;
    auto target = sys::ResolvePath(path, sys::MissingDirectories::kFail);
    if (!target) return 1;
    PreparedWrite prepared = PrepareWrite(*target);
    if (access(path.c_str(), F_OK) == 0) return 2;
    return WriteFileAt(*target, path, "new", prepared).empty() ? 0 : 3;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0) << "1: no walk, 2: the vanished file was made again, 3: not stored";
  EXPECT_EQ(ReadFileOr(path), "new");
}

TEST_F(SafeWriteTest, NoPermissionLeavesOldContent) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to switch users"));
  std::ofstream(Path("s.json")) << "old";
  ASSERT_EQ(chmod(Path("s.json").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string path = Path("s.json");
  int status = RunAsNobody([&] {
    auto failures = WriteFileSafely(path, "new");
    bool ok = failures.size() == 1 && failures[0].step == WriteStep::kOpen &&
              failures[0].text == "open " + path + ": permission denied";
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileOr(path), "old");
}

TEST_F(SafeWriteTest, FullFileSystemKeepsOldContent) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a tmpfs"));
  pid_t pid = fork();
  if (pid == 0) {
    // A private mount namespace, so the tiny tmpfs vanishes with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(77);
    }
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8k") != 0) _exit(77);
    std::string path = Path("s.json");
    std::ofstream(path) << "old";
    std::string big(64 * 1024, 'x');
    auto failures = WriteFileSafely(path, big);
    bool ok = failures.size() == 1 && failures[0].step == WriteStep::kWrite &&
              failures[0].text == "write " + path + ": no space left on device" &&
              ReadFileOr(path) == "old" && Entries() == std::vector<std::string>{"s.json"};
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace valmond::internal
