// The trust rule as a model: small trees laid out with every combination of
// a directory's owner, mode and ACL and of what stands in it (nothing, a
// file, a directory, a link; whose; with one link or two), walked as root and
// as an unprivileged user. Each verdict is checked against an independent
// statement of the question the rule answers: could any user but root, the
// run's user and, below its directory, the tree's owner have created,
// renamed or replaced a step of the path?
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pkg/sys/path.h"
#include "pkg/sys/trust.h"
#include "tests/support/require.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/syscall_filter.h"

namespace valmond::sys {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;      // the unprivileged run's user
constexpr uid_t kOther = 1234;        // a user with no processes
constexpr uid_t kAnyone = uid_t(-2);  // members of a group, or everyone

enum class Kind { kNothing, kFile, kDirectory, kLink };

struct DirectorySpec {
  uid_t owner;
  mode_t mode;
  uid_t acl_writer;  // a user an ACL lets write, or kRoot for no ACL
};

struct EntrySpec {
  Kind kind;
  uid_t owner;
  nlink_t links;
};

struct Layout {
  DirectorySpec dir;
  EntrySpec entry;
};

std::string Describe(const Layout& l, uid_t run) {
  static const char* const kKinds[] = {"nothing", "file", "directory", "link"};
  char text[200];
  std::snprintf(text, sizeof text,
                "run as %u: directory of uid %u, mode %04o%s; in it %s of uid %u with %u link(s)",
                unsigned(run), unsigned(l.dir.owner), unsigned(l.dir.mode),
                l.dir.acl_writer ? ", an ACL letting uid 1234 write" : "",
                kKinds[int(l.entry.kind)], unsigned(l.entry.owner), unsigned(l.entry.links));
  return text;
}

// Who could have created, renamed or replaced `entry` in `dir`. Whoever may
// write a directory may do all of that there, except where it is sticky:
// then only the entry's owner, the directory's owner and root could have
// put that entry there, though anyone who may write there could have added
// a second name for a file or link.
std::set<uid_t> Shapers(const DirectorySpec& dir, const EntrySpec& entry) {
  std::set<uid_t> writers{dir.owner};
  if (dir.mode & (S_IWGRP | S_IWOTH)) writers.insert(kAnyone);
  if (dir.acl_writer != kRoot) writers.insert(dir.acl_writer);
  if (writers.size() == 1 || !(dir.mode & S_ISVTX)) return writers;
  std::set<uid_t> shapers{entry.owner, dir.owner, kRoot};
  if (entry.kind != Kind::kDirectory && entry.links > 1) shapers.insert(kAnyone);
  return shapers;
}

// Whether a run of `run` may take the path through `layout`'s entry: no
// step was shaped by anyone but root, `run` and, below its directory, the
// tree's owner, and below that directory every step is that owner's own
// (so that nothing the tree's owner placed there can be another user's).
// What the run would make where nothing stands is judged as the file it
// would make.
bool SafeToTake(const Layout& layout, uid_t run) {
  std::set<uid_t> allowed{kRoot, run};
  const DirectorySpec& dir = layout.dir;  // in the scratch directory, root's
  bool in_tree = !allowed.contains(dir.owner);
  uid_t tree_owner = dir.owner;
  allowed.insert(dir.owner);
  EntrySpec entry = layout.entry;
  if (entry.kind == Kind::kNothing) entry = {Kind::kFile, run, 1};
  for (uid_t shaper : Shapers(dir, entry)) {
    if (!allowed.contains(shaper)) return false;
  }
  if (in_tree && entry.owner != tree_owner) return false;
  if (entry.kind == Kind::kLink) {
    // It leads through "/", root's, which the tree's owner does not own.
    return !in_tree;
  }
  // A directory's file belongs to the directory's owner, who alone writes it.
  return true;
}

// Refusals of the rule where this statement finds nothing shaped by
// another user: a file or link of the tree's owner with a second name, in
// that owner's directory. The rule takes a second name only where no one
// but root and the run's user may write.
bool KnownConservative(const Layout& layout, uid_t run) {
  const EntrySpec& e = layout.entry;
  bool trees_own =
      layout.dir.owner != kRoot && layout.dir.owner != run && e.owner == layout.dir.owner;
  return trees_own && e.links > 1 && e.kind != Kind::kDirectory;
}

class TrustModelTest : public ::valmond::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    WriteFile("target.json", kRoot);
  }

  void WriteFile(const std::string& name, uid_t owner) {
    std::string at = Path(name);
    int fd = open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << at;
    close(fd);
    ASSERT_EQ(chown(at.c_str(), owner, owner), 0);
  }

  // Lays out `layout` as "dirN" in the scratch directory; the state path.
  std::string Lay(const Layout& layout, int n) {
    std::string dir = "dir" + std::to_string(n), entry = dir + "/entry";
    std::string at = Path(dir), path = Path(entry);
    EXPECT_EQ(mkdir(at.c_str(), 0700), 0);
    EXPECT_EQ(chown(at.c_str(), layout.dir.owner, layout.dir.owner), 0);
    EXPECT_EQ(chmod(at.c_str(), layout.dir.mode), 0);
    if (layout.dir.acl_writer != kRoot) {
      std::string setfacl = "setfacl -m u:" + std::to_string(layout.dir.acl_writer) + ":rwx " + at;
      EXPECT_EQ(std::system(setfacl.c_str()), 0) << setfacl;
    }
    const EntrySpec& e = layout.entry;
    switch (e.kind) {
      case Kind::kNothing:
        return path;
      case Kind::kFile:
        WriteFile(entry, e.owner);
        break;
      case Kind::kDirectory:
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
        EXPECT_EQ(chown(path.c_str(), e.owner, e.owner), 0);
        WriteFile(entry + "/s.json", e.owner);
        return path + "/s.json";
      case Kind::kLink:
        EXPECT_EQ(symlink(Path("target.json").c_str(), path.c_str()), 0);
        EXPECT_EQ(lchown(path.c_str(), e.owner, e.owner), 0);
        break;
    }
    if (e.links > 1) {
      // Made as root: the rule must hold whatever fs.protected_hardlinks says.
      std::string second = Path("second-" + std::to_string(n));
      EXPECT_EQ(linkat(AT_FDCWD, path.c_str(), AT_FDCWD, second.c_str(), 0), 0);
    }
    return path;
  }
};

enum Verdict { kTaken = 0, kRefused = 1, kFailed = 2 };

// The rule's verdict on `path` for a run of `run`, from a child process of
// that user: the walk, then the last step taken as the state file (or made,
// where nothing stands).
int WalkAs(uid_t run, const std::string& path) {
  return ::valmond::testing::InChild([&] {
    if (run != kRoot && (setresgid(run, run, run) != 0 || setresuid(run, run, run) != 0)) {
      return int(kFailed);
    }
    auto resolved = ResolvePath(path, MissingDirectories::kFail);
    if (!resolved) return int(resolved.error().refusal.empty() ? kFailed : kRefused);
    struct stat st {};
    bool found =
        fstatat(resolved->dir.get(), resolved->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return int(resolved->Refuses(found ? &st : nullptr, Component::kFile) ? kRefused : kTaken);
  });
}

std::vector<Layout> EveryLayout() {
  const std::vector<DirectorySpec> dirs = {
      {kRoot, 0755, kRoot},    {kNobody, 0755, kRoot},  {kOther, 0755, kRoot},
      {kRoot, 0775, kRoot},    {kNobody, 0775, kRoot},  {kRoot, 0777, kRoot},
      {kRoot, 0755, kOther},   {kNobody, 0755, kOther}, {kRoot, 01777, kRoot},
      {kNobody, 01777, kRoot}, {kOther, 01777, kRoot},  {kRoot, 01775, kRoot},
  };
  std::vector<Layout> layouts;
  for (const DirectorySpec& dir : dirs) {
    layouts.push_back({dir, {Kind::kNothing, kRoot, 0}});
    for (uid_t owner : {kRoot, kNobody, kOther}) {
      layouts.push_back({dir, {Kind::kDirectory, owner, 1}});
      for (Kind kind : {Kind::kFile, Kind::kLink}) {
        for (nlink_t links : {1, 2}) layouts.push_back({dir, {kind, owner, links}});
      }
    }
  }
  return layouts;
}

class TrustModelByRunTest : public TrustModelTest, public ::testing::WithParamInterface<uid_t> {};

TEST_P(TrustModelByRunTest, TakesExactlyWhatNoOtherUserCouldHaveShaped) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to lay out files of other users"));
  VALMOND_NEEDS(std::string(access("/usr/bin/setfacl", X_OK) == 0 ? "" : "needs setfacl (acl)"));
  uid_t run = GetParam();
  std::vector<Layout> layouts = EveryLayout();
  int conservative = 0;
  for (size_t n = 0; n < layouts.size(); n++) {
    const Layout& layout = layouts[n];
    std::string path = Lay(layout, int(n));
    int verdict = WalkAs(run, path);
    bool safe = SafeToTake(layout, run);
    std::string what = Describe(layout, run);
    ASSERT_NE(verdict, kFailed) << what << ": the walk failed";
    if (verdict == kTaken) {
      EXPECT_TRUE(safe) << what << ": taken, though another user could have shaped it";
    } else if (safe) {
      EXPECT_TRUE(KnownConservative(layout, run)) << what << ": refused, though rightful";
      conservative++;
    }
  }
  // Both statements are exercised: every layout class above appears.
  EXPECT_GT(conservative, 0) << "no layout of the tree's own second names was laid out";
}

INSTANTIATE_TEST_SUITE_P(Runs, TrustModelByRunTest, ::testing::Values(kRoot, kNobody),
                         [](const auto& info) {
                           return std::string(info.param == kRoot ? "root" : "unprivileged");
                         });

}  // namespace
}  // namespace valmond::sys
