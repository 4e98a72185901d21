// The state file on a host shared with other users, end to end: runs as
// root and as nobody at paths another user could have shaped (their own
// directories, links, hard links, things planted at the lock's name). A run
// takes only what the trust rule allows, says which component it refused and
// whose it is, and leaves everything it refused as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bus_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kRoot = 0;
// The expected records below spell out 65534 and 1234 as text, so a change to either number has to
// be made there too.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 1234;  // a user with no processes: the one who shaped the path

// Marks a file that no run may read as state or rewrite. It is not JSON, so it can't be mistaken
// for a counter file.
constexpr const char* kRootOnly = "root only\n";
constexpr const char* kCounter = "{\"units\":{\"a.service\":0}}\n";
// What kCounter becomes after one saved probe of the failed unit: the count goes from 0 to 1.
// Tests compare the whole text, line feed included.
constexpr const char* kCounted = "{\"units\":{\"a.service\":1}}\n";

// The scene a case lays out in a fresh root-owned directory (mode 0755):
// every path below is relative to it.
class Scene {
 public:
  // Copies the path and not the TempDir, so the TempDir has to outlive the scene for the directory
  // to stay there.
  explicit Scene(const TempDir& top) : top_(top.path()) { EXPECT_EQ(chmod(top_.c_str(), 0755), 0); }

  std::string operator/(const std::string& name) const { return top_ + "/" + name; }

  // Makes one level, so a case lays out parents before what they hold. The mode at creation
  // depends on the umask; Own then sets the exact one.
  void Dir(const std::string& name, uid_t owner, mode_t mode) const {
    fs::create_directory(*this / name);
    Own(name, owner, mode);
  }
  void File(const std::string& name, uid_t owner, mode_t mode, const std::string& text) const {
    WriteFile(*this / name, text);
    Own(name, owner, mode);
  }
  // A link at `name` to `target` (in the scene), made by `owner`.
  void Link(const std::string& name, uid_t owner, const std::string& target) const {
    // The stored target is an absolute path, because operator/ puts the scene's directory in
    // front. Following such a link therefore starts again at "/", which some of the expected
    // records rely on.
    fs::create_symlink(*this / target, *this / name);
    // lchown changes the link itself; chown would follow it and give the target to `owner`.
    EXPECT_EQ(lchown((*this / name).c_str(), owner, owner), 0) << name;
  }
  // A second name for `target`, made as root: the rule must hold whatever
  // fs.protected_hardlinks says.
  void HardLink(const std::string& name, const std::string& target) const {
    fs::create_hard_link(*this / target, *this / name);
  }
  // An ACL entry that lets `user` write `name`.
  void LetWrite(const std::string& name, uid_t user) const {
    // Needs the setfacl tool and a file system with ACLs. On a 0755 directory the entry raises the
    // ACL mask to rwx, and since the mask shows as the group bits, the mode then reads 0775.
    std::string setfacl = "setfacl -m u:" + std::to_string(user) + ":rwx " + (*this / name);
    EXPECT_EQ(std::system(setfacl.c_str()), 0) << setfacl;
  }
  void Fifo(const std::string& name, uid_t owner) const {
    EXPECT_EQ(mkfifo((*this / name).c_str(), 0644), 0);
    Own(name, owner, 0644);
  }

  // `text` with "%" standing for the scene's directory.
  std::string Expand(std::string text) const {
    // Stepping over the inserted path keeps a "%" inside it from being expanded again. With the
    // scene at /tmp/x, "%/a in %" becomes "/tmp/x/a in /tmp/x".
    for (size_t at = 0; (at = text.find('%', at)) != std::string::npos; at += top_.size()) {
      text.replace(at, 1, top_);
    }
    return text;
  }

  // Describes the entry itself, without following a link at `name`, so callers can tell a link
  // from the file it leads to.
  struct stat Stat(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(lstat((*this / name).c_str(), &st), 0) << name;
    return st;
  }
  // A dangling link counts as existing, since lstat doesn't follow it. A failure of lstat for
  // another reason than a missing name also gives false.
  bool Exists(const std::string& name) const {
    struct stat st {};
    return lstat((*this / name).c_str(), &st) == 0;
  }

 private:
  // Gives `name` to `owner` and the group of the same number, then sets the mode last so that
  // neither the umask nor the chown has a say in it. Both calls follow links, which is why Link
  // does its own lchown.
  void Own(const std::string& name, uid_t owner, mode_t mode) const {
    EXPECT_EQ(chown((*this / name).c_str(), owner, owner), 0) << name;
    EXPECT_EQ(chmod((*this / name).c_str(), mode), 0) << name;
  }

  std::string top_;
};

// Builds the record as the log prints it, without a time stamp: a `why` of "permission denied" for
// %/f ends in {"error": "open %/f: permission denied"}. A "%" stays in place until the test
// expands it.
std::string Refused(const char* message, const std::string& path, const std::string& why) {
  return std::string("ERROR qel.valmond ") + message + " {\"error\": \"open " + path + ": " + why +
         "\"}";
}
// The two records of a path the rule refuses: nothing read, nothing written.
std::vector<std::string> BothRefused(const std::string& path, const std::string& why) {
  // The order counts, because the test compares whole vectors: a run loads the state first and
  // tries to save it afterwards.
  return {Refused("failed to load state", path, why),
          Refused("failed to create state file", path, why)};
}

// The advice that ends a refusal when root runs and the path is in the hands of uid 65534.
const std::string kInstead = "; run as uid 65534, or choose a path root owns";
// The count of 2 is the file's first name plus the one added by HardLink.
const std::string kHardLinkInShared =
    "%/shared/s.json has 2 hard links, and users other than root and this run's may write into "
    "%/shared; choose a directory only root and this run's user can write";
// A directory root owns that others may write into, through its group bits
// or an ACL (whose mask shows there).
std::string OpenToOthers(const std::string& step, const std::string& dir) {
  // `step` is the entry refused and `dir` the directory holding it. The mode is fixed at 0775,
  // which fits both a directory made so and a 0755 one after LetWrite.
  return step + " is in " + dir +
         ", which belongs to uid 0 with mode 0775, is writable by its group or an ACL; make it "
         "writable only by its owner, or choose another directory";
}

class TrustTest : public BusTest {
 protected:
  // The bus and its manager have to be up before SetListing can tell the manager its answer.
  // VALMOND_NEEDS returns from this function when root is missing, so the listing is then left
  // alone.
  void SetUp() override {
    BusTest::SetUp();
    VALMOND_NEEDS(::valmond::testing::MissingRoot("to act as other users and give files owners"));
    // With the unit failed in every probe, each run that can save its state adds exactly one to
    // the counter, which is how the tests count runs.
    SetListing({{"a.service", "failed"}});
  }

  // One failing probe of a.service as `uid`; its error records (the
  // counting's own records left out).
  std::vector<std::string> Probe(const std::string& path, uid_t uid) {
    RunOptions options;
    options.uid = uid;
    // A refused state file is expected to show in the records and not in the exit status, so 0 is
    // wanted in every case. The path goes in as an argument of its own, exactly as given, final
    // slash included.
    RunResult r =
        Valmond({"--units=a.service", "--failure-threshold=0", "--state-file", path}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> errors;
    for (std::string& record : Records(r.err)) {
      // Moving out of the loop is fine: the vector is a temporary that lives until the loop ends
      // and is not looked at again.
      if (record.starts_with("ERROR ")) errors.push_back(std::move(record));
    }
    return errors;
  }

  // Declared before scene_, because members are built in this order and scene_ reads the
  // directory's path from top_.
  TempDir top_;
  Scene scene_{top_};
};

// One row of the table: `lay` builds the scene as root, a single probe then runs as `runner` on
// `path`, and `left` inspects the result. Empty `records` mean that the run must log no error at
// all.
struct TrustCase {
  const char* name;
  uid_t runner;
  std::function<void(const Scene&)> lay;
  const char* path;                  // the state path, in the scene
  std::vector<std::string> records;  // "%" for the scene's directory
  // Checks of what the run left; `scene` as laid out.
  std::function<void(const Scene&)> left;
};
VALMOND_PRINT_CASE_AS(TrustCase, name)

class TrustRuleTest : public TrustTest, public ::testing::WithParamInterface<TrustCase> {};

// Runs one row. The expected records are expanded here and not in the table, since the scene's
// directory has a new name for every test. The checks go on after a mismatch, so a failure shows
// both the wrong records and what the run left behind.
TEST_P(TrustRuleTest, RunTakesOnlyWhatTheRuleAllows) {
  const TrustCase& c = GetParam();
  c.lay(scene_);
  std::vector<std::string> want;
  for (const std::string& record : c.records) want.push_back(scene_.Expand(record));
  EXPECT_EQ(Probe(scene_ / c.path, c.runner), want);
  c.left(scene_);
}

// /tmp's like, "shared", holding a state file of `owner`'s with one counter.
void SharedWithFile(const Scene& scene, uid_t owner) {
  // Anyone may create entries here, but the sticky bit lets only an entry's owner, the directory's
  // owner or root remove or rename it. The cases below turn on that difference.
  scene.Dir("shared", kRoot, 01777);
  scene.File("shared/s.json", owner, 0644, kCounter);
}

// Compares the whole file with `text`. It serves both ways: with the text laid out it shows that a
// run kept off the file, with kCounted that the run saved its count. An absent file reads as
// "<missing>" and fails.
void Untouched(const Scene& scene, const std::string& name, const std::string& text) {
  EXPECT_EQ(ReadFileOr(scene / name, "<missing>"), text) << name;
}
void Missing(const Scene& scene, const std::string& name) {
  EXPECT_FALSE(scene.Exists(name)) << name << " was made";
}
// A lock file as every rightful run can use it: a regular file of `owner`,
// 0600, with one link.
void LockOf(const Scene& scene, const std::string& name, uid_t owner) {
  struct stat st = scene.Stat(name);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  EXPECT_EQ(st.st_nlink, 1u) << name;
  EXPECT_EQ(st.st_uid, owner) << name;
  // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
  // bits, so 0600 also means that none of those three is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, TrustRuleTest,
    ::testing::Values(
        // A directory of another user keeps the walk within that user's files.
        TrustCase{"link_in_users_directory_to_roots_file", kRoot,
                  [](const Scene& s) {
                    // The link holds an absolute path, so the walk goes on from "/". That is the
                    // first component not owned by uid 65534 after %/home, and so the record names
                    // "/" and not the secret itself.
                    s.Dir("home", kNobody, 0755);
                    s.File("secret", kRoot, 0600, kRootOnly);
                    s.Link("home/valmond.json", kNobody, "secret");
                  },
                  "home/valmond.json",
                  BothRefused("%/home/valmond.json",
                              "/ (where %/home/valmond.json leads) belongs to uid 0, but is "
                              "reached through %/home, which belongs to uid 65534" +
                                  kInstead),
                  [](const Scene& s) {
                    Untouched(s, "secret", kRootOnly);
                    // A lock stands beside the state file as "." + name + ".valmond-lock". None
                    // may appear here, so the refusal has to come before locking.
                    Missing(s, "home/.valmond.json.valmond-lock");
                  }},
        TrustCase{"first_root_run_in_users_directory", kRoot,
                  [](const Scene& s) { s.Dir("home", kNobody, 0755); }, "home/valmond.json",
                  BothRefused("%/home/valmond.json",
                              "will not make %/home/valmond.json below %/home, which belongs to "
                              "uid 65534" +
                                  kInstead),
                  [](const Scene& s) {
                    // Nothing stands at the path, yet the run must not create it: the new file
                    // would go into a directory whose owner can replace it at will.
                    Missing(s, "home/valmond.json");
                    Missing(s, "home/.valmond.json.valmond-lock");
                  }},
        TrustCase{"directory_another_user_made_in_a_shared_one", kRoot,
                  [](const Scene& s) {
                    // The directory and the file in it belong to the same user, as in a home
                    // directory. What differs is that anyone could have made this directory in the
                    // shared one, so the refusal names %/shared/valmond and not the file.
                    s.Dir("shared", kRoot, 01777);
                    s.Dir("shared/valmond", kNobody, 0755);
                    s.File("shared/valmond/state.json", kNobody, 0644, kCounter);
                  },
                  "shared/valmond/state.json",
                  BothRefused("%/shared/valmond/state.json",
                              "%/shared/valmond belongs to uid 65534, neither root nor the owner "
                              "of %/shared, which is sticky and world-writable" +
                                  kInstead),
                  [](const Scene& s) {
                    Untouched(s, "shared/valmond/state.json", kCounter);
                    Missing(s, "shared/valmond/.state.json.valmond-lock");
                  }},
        TrustCase{"users_own_file_in_its_directory",
                  kRoot,
                  [](const Scene& s) {
                    // The accepted counterpart: directory and file have the same owner, and the
                    // walk never leaves that owner's files.
                    s.Dir("home", kNobody, 0755);
                    s.File("home/s.json", kNobody, 0640, kCounter);
                  },
                  "home/s.json",
                  {},
                  [](const Scene& s) {
                    Untouched(s, "home/s.json", kCounted);
                    // A root run has to leave the file and its lock with the user, otherwise that
                    // user's later runs could neither write the 0640 file nor open the 0600 lock.
                    EXPECT_EQ(s.Stat("home/s.json").st_uid, kNobody);
                    LockOf(s, "home/.s.json.valmond-lock", kNobody);
                  }},
        // Taken from a sticky world-writable directory: protected_regular.
        TrustCase{"users_file_in_a_shared_directory", kRoot,
                  [](const Scene& s) { SharedWithFile(s, kNobody); }, "shared/s.json",
                  BothRefused("%/shared/s.json",
                              "%/shared/s.json belongs to uid 65534, neither root nor the owner "
                              "of %/shared, which is sticky and world-writable" +
                                  kInstead),
                  [](const Scene& s) {
                    // The same file owner is accepted below a directory of his own; here the
                    // sticky, world-writable directory makes the difference.
                    Untouched(s, "shared/s.json", kCounter);
                    Missing(s, "shared/.s.json.valmond-lock");
                  }},
        TrustCase{"own_file_in_a_shared_directory",
                  kNobody,
                  [](const Scene& s) { SharedWithFile(s, kNobody); },
                  "shared/s.json",
                  {},
                  [](const Scene& s) {
                    // Here the file belongs to the run's own user, which is enough in a shared
                    // directory too. The lock can be made beside it because the directory is open
                    // to all.
                    Untouched(s, "shared/s.json", kCounted);
                    LockOf(s, "shared/.s.json.valmond-lock", kNobody);
                  }},
        // Hard links: only where no other user could have made them.
        TrustCase{"hard_link_to_roots_file_in_a_shared_directory", kRoot,
                  [](const Scene& s) {
                    // Ownership alone would let this pass, since the file reached through
                    // %/shared/s.json is root's. Its link count of 2 is what gives it away.
                    s.Dir("shared", kRoot, 01777);
                    s.File("private.json", kRoot, 0600, kRootOnly);
                    s.HardLink("shared/s.json", "private.json");
                  },
                  "shared/s.json", BothRefused("%/shared/s.json", kHardLinkInShared),
                  [](const Scene& s) {
                    Untouched(s, "private.json", kRootOnly);
                    Missing(s, "shared/.s.json.valmond-lock");
                  }},
        TrustCase{"hard_link_to_own_file_in_a_shared_directory", kNobody,
                  [](const Scene& s) {
                    // The runner owns the file this time, so neither owner nor permissions stand
                    // in the way and the link count is the sole ground for refusal.
                    s.Dir("shared", kRoot, 01777);
                    s.File("nobodys.json", kNobody, 0600, kRootOnly);
                    s.HardLink("shared/s.json", "nobodys.json");
                  },
                  "shared/s.json", BothRefused("%/shared/s.json", kHardLinkInShared),
                  [](const Scene& s) { Untouched(s, "nobodys.json", kRootOnly); }},
        TrustCase{"hard_link_in_a_private_directory",
                  kRoot,
                  [](const Scene& s) {
                    // Mode 0700 keeps other users from adding names here, so a count of 2 is
                    // accepted, unlike in the shared directory.
                    s.Dir("private", kRoot, 0700);
                    s.File("private/s.json", kRoot, 0644, kCounter);
                    s.HardLink("private/also.json", "private/s.json");
                  },
                  "private/s.json",
                  {},
                  [](const Scene& s) {
                    // Had the run replaced s.json with a new file, this second name would still
                    // show the old count of 0.
                    Untouched(s, "private/also.json", kCounted);  // rewritten in place
                  }},
        // What stands at the lock's name.
        TrustCase{"lock_is_a_hard_link_to_roots_file",
                  kRoot,
                  [](const Scene& s) {
                    // The state file itself is in order, so the run has to get past whatever
                    // stands at the lock's name and still save the count.
                    SharedWithFile(s, kRoot);
                    s.File("passwd", kRoot, 0644, kRootOnly);
                    s.HardLink("shared/.s.json.valmond-lock", "passwd");
                  },
                  "shared/s.json",
                  {},
                  [](const Scene& s) {
                    Untouched(s, "shared/s.json", kCounted);
                    // A lock has mode 0600. If the run had adjusted the planted entry instead of
                    // replacing it, passwd would have changed from 0644 too.
                    EXPECT_EQ(s.Stat("passwd").st_mode & 07777, 0644u);
                    // The count falls from 2 to 1 because the run takes away the planted name and
                    // makes a new file there.
                    EXPECT_EQ(s.Stat("passwd").st_nlink, 1u);
                    LockOf(s, "shared/.s.json.valmond-lock", kRoot);
                  }},
        TrustCase{"lock_is_a_directory_another_user_planted",
                  kRoot,
                  [](const Scene& s) {
                    SharedWithFile(s, kRoot);
                    s.Dir("shared/.s.json.valmond-lock", kOther, 0755);
                    // The entry inside makes a plain rmdir fail, so the run needs more than that
                    // to free the name.
                    s.File("shared/.s.json.valmond-lock/x", kOther, 0644, "x");
                  },
                  "shared/s.json",
                  {},
                  [](const Scene& s) {
                    Untouched(s, "shared/s.json", kCounted);
                    LockOf(s, "shared/.s.json.valmond-lock", kRoot);
                  }},
        TrustCase{"lock_is_a_fifo_another_user_planted",
                  kRoot,
                  [](const Scene& s) {
                    SharedWithFile(s, kRoot);
                    // An ordinary open of a fifo waits for the other end, so a run that simply
                    // opened the lock's name could hang here.
                    s.Fifo("shared/.s.json.valmond-lock", kOther);
                  },
                  "shared/s.json",
                  {},
                  [](const Scene& s) { LockOf(s, "shared/.s.json.valmond-lock", kRoot); }},
        TrustCase{"lock_planted_where_the_run_may_not_remove_it",
                  kNobody,
                  [](const Scene& s) {
                    SharedWithFile(s, kNobody);
                    // The sticky bit keeps uid 65534 from removing or renaming an entry of uid
                    // 1234 in root's directory. The run is expected to report the lock it could
                    // not take and still save the count, going from 0 to 1.
                    s.Dir("shared/.s.json.valmond-lock", kOther, 0755);
                  },
                  "shared/s.json",
                  {"ERROR qel.valmond failed to lock state file {\"error\": \"lock "
                   "%/shared/.s.json.valmond-lock: %/shared/.s.json.valmond-lock belongs to uid "
                   "1234, neither root, this run's user nor the owner of %/shared, which is sticky "
                   "and world-writable; remove it\"}"},
                  [](const Scene& s) { Untouched(s, "shared/s.json", kCounted); }},
        TrustCase{"roots_lock_left_in_users_directory",
                  kNobody,
                  [](const Scene& s) {
                    s.Dir("home", kNobody, 0755);
                    s.File("home/s.json", kNobody, 0644, kCounter);
                    // The run can't open root's 0600 file, but it owns the directory and so may
                    // remove the entry. LockOf below expects a new lock that belongs to the run's
                    // user.
                    s.File("home/.s.json.valmond-lock", kRoot, 0600, "");
                  },
                  "home/s.json",
                  {},
                  [](const Scene& s) {
                    Untouched(s, "home/s.json", kCounted);
                    LockOf(s, "home/.s.json.valmond-lock", kNobody);
                  }},
        // A directory others may write into, sticky or not: only what no
        // one but root, the run's user and the directory's owner could have
        // put there.
        TrustCase{"link_in_a_group_writable_directory", kRoot,
                  [](const Scene& s) {
                    // There is no sticky bit, so members of the group could replace any entry,
                    // whoever owns it. That is why the record blames the directory and its mode,
                    // and not the owner of the link.
                    s.Dir("grp", kRoot, 0775);
                    s.File("secret", kRoot, 0600, kRootOnly);
                    s.Link("grp/s.json", kNobody, "secret");
                  },
                  "grp/s.json", BothRefused("%/grp/s.json", OpenToOthers("%/grp/s.json", "%/grp")),
                  [](const Scene& s) {
                    Untouched(s, "secret", kRootOnly);
                    Missing(s, "grp/.s.json.valmond-lock");
                  }},
        TrustCase{"link_in_a_directory_an_acl_lets_another_user_write", kRoot,
                  [](const Scene& s) {
                    s.Dir("acl", kRoot, 0755);
                    // The directory starts as 0755; the ACL entry makes its mode read 0775, so the
                    // same record is expected as for the group-writable directory.
                    s.LetWrite("acl", kNobody);
                    s.File("secret", kRoot, 0600, kRootOnly);
                    s.Link("acl/s.json", kNobody, "secret");
                  },
                  "acl/s.json", BothRefused("%/acl/s.json", OpenToOthers("%/acl/s.json", "%/acl")),
                  [](const Scene& s) { Untouched(s, "secret", kRootOnly); }},
        TrustCase{"roots_file_renamed_to_the_lock_of_a_users_file", kRoot,
                  [](const Scene& s) {
                    // The state file is the user's and the entry at the lock's name is root's.
                    // Anyone able to write into %/grp could have renamed it there.
                    s.Dir("grp", kRoot, 0775);
                    s.File("grp/s.json", kNobody, 0644, kCounter);
                    s.File("grp/.s.json.valmond-lock", kRoot, 0600, kRootOnly);
                  },
                  "grp/s.json", BothRefused("%/grp/s.json", OpenToOthers("%/grp/s.json", "%/grp")),
                  [](const Scene& s) {
                    Untouched(s, "grp/s.json", kCounter);
                    Untouched(s, "grp/.s.json.valmond-lock", kRootOnly);
                    // In the accepted case above, root's run leaves the lock to the state file's
                    // owner. Done here, that would hand a private file of root's to uid 65534, so
                    // owner and mode are checked besides the text.
                    EXPECT_EQ(s.Stat("grp/.s.json.valmond-lock").st_uid, kRoot);
                    EXPECT_EQ(s.Stat("grp/.s.json.valmond-lock").st_mode & 07777, 0600u);
                  }},
        TrustCase{"hard_link_to_roots_link_in_a_shared_directory", kRoot,
                  [](const Scene& s) {
                    s.Dir("shared", kRoot, 01777);
                    s.File("secret", kRoot, 0600, kRootOnly);
                    // The link belongs to root, so its owner raises no doubt. The refusal rests on
                    // the second name given to it in the shared directory.
                    s.Link("alternative", kRoot, "secret");
                    s.HardLink("shared/s.json", "alternative");
                  },
                  "shared/s.json", BothRefused("%/shared/s.json", kHardLinkInShared),
                  [](const Scene& s) { Untouched(s, "secret", kRootOnly); }},
        // Root's files in the run's own directory: root is trusted by every run.
        TrustCase{"roots_file_in_the_runs_own_directory",
                  kNobody,
                  [](const Scene& s) {
                    s.Dir("home", kNobody, 0755);
                    // Mode 0644 lets uid 65534 read root's file but not write it. Loading
                    // therefore succeeds, a single record from the save is expected, and the
                    // counter stays at 0.
                    s.File("home/s.json", kRoot, 0644, kCounter);
                  },
                  "home/s.json",
                  {Refused("failed to create state file", "%/home/s.json", "permission denied")},
                  [](const Scene& s) { Untouched(s, "home/s.json", kCounter); }},
        TrustCase{"roots_directory_at_the_path_in_the_runs_own_directory",
                  kNobody,
                  [](const Scene& s) {
                    s.Dir("home", kNobody, 0755);
                    // The directory can be opened and fails only when it is read, so the first
                    // record speaks of unmarshalling and not of loading. With no file to save to,
                    // no lock may be made either.
                    s.Dir("home/sdir", kRoot, 0755);
                  },
                  "home/sdir",
                  {"ERROR qel.valmond failed to unmarshal state {\"error\": \"read %/home/sdir: is "
                   "a directory\"}",
                   Refused("failed to create state file", "%/home/sdir", "is a directory")},
                  [](const Scene& s) { Missing(s, "home/.sdir.valmond-lock"); }},
        TrustCase{"own_absolute_link_in_own_directory",
                  kNobody,
                  [](const Scene& s) {
                    s.Dir("home", kNobody, 0755);
                    s.Dir("home/state", kNobody, 0755);
                    s.File("home/state/valmond.json", kNobody, 0644, kCounter);
                    // As in the table's first case, an absolute link in a user's directory, but
                    // now the run is that user's own, so following it is allowed.
                    s.Link("home/valmond.json", kNobody, "home/state/valmond.json");
                  },
                  "home/valmond.json",
                  {},
                  [](const Scene& s) {
                    Untouched(s, "home/state/valmond.json", kCounted);
                    // The save has to go through the link to the file behind it; replacing the
                    // link with a new file would break the user's layout.
                    EXPECT_TRUE(S_ISLNK(s.Stat("home/valmond.json").st_mode));
                  }},
        // Paths as given: a final "/" keeps its meaning, and a path that is
        // no file gets no lock beside it.
        TrustCase{"final_slash_on_a_directory",
                  kRoot,
                  [](const Scene& s) { s.Dir("dir", kRoot, 0755); },
                  "dir/",
                  {"ERROR qel.valmond failed to unmarshal state {\"error\": \"read %/dir/: is a "
                   "directory\"}",
                   Refused("failed to create state file", "%/dir/", "is a directory")},
                  [](const Scene& s) {
                    // The lock's name would be formed from "dir" without its slash and lie beside
                    // the directory, hence the check in the scene's top directory.
                    Missing(s, ".dir.valmond-lock");
                    EXPECT_TRUE(S_ISDIR(s.Stat("dir").st_mode));
                  }},
        TrustCase{"final_slash_on_a_file", kRoot,
                  [](const Scene& s) { s.File("f.json", kRoot, 0644, kCounter); }, "f.json/",
                  BothRefused("%/f.json/", "not a directory"),
                  [](const Scene& s) {
                    // A run that dropped the slash would find a usable counter file here and raise
                    // it to 1.
                    Untouched(s, "f.json", kCounter);
                    Missing(s, ".f.json.valmond-lock");
                  }},
        TrustCase{"final_slash_on_nothing",
                  kRoot,
                  [](const Scene&) {},
                  "new/",
                  {Refused("failed to load state", "%/new/", "no such file or directory"),
                   Refused("failed to create state file", "%/new/", "is a directory")},
                  [](const Scene& s) {
                    // Opening a name that ends in "/" with the wish to create it fails with "is a
                    // directory" on Linux even when nothing is there. Neither a file nor a
                    // directory may come of it.
                    Missing(s, "new");
                    Missing(s, ".new.valmond-lock");
                  }},
        TrustCase{"directory_as_the_state_file",
                  kRoot,
                  [](const Scene& s) { s.Dir("lib", kRoot, 0755); },
                  "lib",
                  {"ERROR qel.valmond failed to unmarshal state {\"error\": \"read %/lib: is a "
                   "directory\"}",
                   Refused("failed to create state file", "%/lib", "is a directory")},
                  [](const Scene& s) { Missing(s, ".lib.valmond-lock"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Root runs the check by hand on a user's state file; that user's runs then
// still lock, and two of them at once lose no update.
TEST_F(TrustTest, RootRunLeavesALockTheOwnersRunsCanTake) {
  // The file and its directory belong to the user, so root's run is allowed and raises the counter
  // from 0 to 1 before the user's own runs start.
  scene_.Dir("home", kNobody, 0755);
  scene_.File("home/s.json", kNobody, 0644, kCounter);
  EXPECT_EQ(Probe(scene_ / "home/s.json", kRoot), std::vector<std::string>{});
  // The later runs as uid 65534 need a lock they can open, so root must not leave one of its own.
  LockOf(scene_, "home/.s.json.valmond-lock", kNobody);
  std::vector<std::thread> runs;
  // Each thread starts a valmond process of its own, so the two runs contend for the lock as
  // separate processes do.
  for (int i = 0; i < 2; i++) {
    runs.emplace_back(
        [&] { EXPECT_EQ(Probe(scene_ / "home/s.json", kNobody), std::vector<std::string>{}); });
  }
  for (std::thread& run : runs) run.join();
  // One run by root and two by the user make 3. If both of the user's runs had read 1, each would
  // have written 2 and an update would be lost.
  Untouched(scene_, "home/s.json", "{\"units\":{\"a.service\":3}}\n");
}

// The agent's own file in a directory the agent may not write: no lock file
// can be made beside it, so the file itself is the lock, and it is
// rewritten in place. Overlapping runs lose no update, and say nothing.
TEST_F(TrustTest, InPlaceLayoutIsLockedByTheStateFileItself) {
  // Only root may create entries in a 0755 directory of root's, while the file inside stays
  // writable for uid 65534.
  scene_.Dir("lib", kRoot, 0755);
  scene_.File("lib/s.json", kNobody, 0644, kCounter);
  // Taken before the runs: a file put in place by a rename would have another inode number.
  ino_t before = scene_.Stat("lib/s.json").st_ino;
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; i++) {
    runs.emplace_back(
        [&] { EXPECT_EQ(Probe(scene_ / "lib/s.json", kNobody), std::vector<std::string>{}); });
  }
  // All runs have to be over before the file is read, and the threads use locals of this function
  // by reference.
  for (std::thread& run : runs) run.join();
  // Four runs from 0 must give 4; any two that overlapped without a lock could have read the same
  // count and left less.
  Untouched(scene_, "lib/s.json", "{\"units\":{\"a.service\":4}}\n");
  EXPECT_EQ(scene_.Stat("lib/s.json").st_ino, before);
  Missing(scene_, "lib/.s.json.valmond-lock");
}

// Root's runs by hand on that file take the same lock as the agent's, from
// the first run on: overlapping runs of both lose no update, root makes no
// lock file the agent would then use instead, and the file keeps its inode
// and owner.
TEST_F(TrustTest, InPlaceLayoutExcludesRootsRunsAndTheOwnersAlike) {
  scene_.Dir("lib", kRoot, 0755);
  scene_.File("lib/s.json", kNobody, 0644, kCounter);
  ino_t before = scene_.Stat("lib/s.json").st_ino;
  std::vector<std::thread> runs;
  for (uid_t user : {kRoot, kNobody, kRoot, kNobody, kRoot, kNobody}) {
    runs.emplace_back(
        [&, user] { EXPECT_EQ(Probe(scene_ / "lib/s.json", user), std::vector<std::string>{}); });
  }
  for (std::thread& run : runs) run.join();
  Untouched(scene_, "lib/s.json", "{\"units\":{\"a.service\":6}}\n");
  EXPECT_EQ(scene_.Stat("lib/s.json").st_ino, before);
  EXPECT_EQ(scene_.Stat("lib/s.json").st_uid, kNobody);
  Missing(scene_, "lib/.s.json.valmond-lock");
}

// valmond-textfile's directory, walked as root under the same rule: the
// collector's directory as Debian lays it out (root's, in the prometheus
// user's /var/lib/prometheus) is written; whatever that user could swap in
// for it is refused, and nothing is written there.
struct TextfileDirCase {
  const char* name;
  std::function<void(const Scene&)> lay;
  const char* directory;  // given to valmond-textfile, in the scene
  bool written;
  const char* untouched;  // a directory that must hold no valmond.prom
};
VALMOND_PRINT_CASE_AS(TextfileDirCase, name)

class TextfileDirTest : public TrustTest, public ::testing::WithParamInterface<TextfileDirCase> {};

TEST_P(TextfileDirTest, IsReachedUnderTheTrustRule) {
  const TextfileDirCase& c = GetParam();
  scene_.Dir("rootonly", kRoot, 0755);
  c.lay(scene_);
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  RunResult r = RunProcess({ValmondTextfile(), scene_ / c.directory, "--units=a.service",
                            "--state-file=" + state_path()},
                           options);
  EXPECT_EQ(r.status, c.written ? 0 : 4) << r.err;
  std::string prom = scene_ / (std::string(c.directory) + "/valmond.prom");
  if (c.written) {
    EXPECT_EQ(scene_.Stat(std::string(c.directory) + "/valmond.prom").st_mode & 07777, 0644u);
  } else {
    EXPECT_NE(r.err.find("valmond-textfile: cannot write the metrics"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(scene_.Exists(std::string(c.untouched) + "/valmond.prom"));
  for (const auto& entry : fs::directory_iterator(scene_ / "rootonly")) {
    ADD_FAILURE() << "left in rootonly: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TextfileDirTest,
    ::testing::Values(
        TextfileDirCase{"debians_layout",
                        [](const Scene& s) {
                          s.Dir("prometheus", kNobody, 0755);
                          s.Dir("prometheus/node-exporter", kRoot, 0755);
                        },
                        "prometheus/node-exporter", true, "rootonly"},
        TextfileDirCase{"roots_own", [](const Scene& s) { s.Dir("textfiles", kRoot, 0755); },
                        "textfiles", true, "rootonly"},
        // The prometheus user swaps the collector's directory for a link.
        TextfileDirCase{"swapped_for_a_link",
                        [](const Scene& s) {
                          s.Dir("prometheus", kNobody, 0755);
                          s.Link("prometheus/node-exporter", kNobody, "rootonly");
                        },
                        "prometheus/node-exporter", false, "rootonly"},
        // ... or for a directory of its own, which root's run would make a
        // file in that user's runs could not tell from their own.
        TextfileDirCase{"swapped_for_its_own_directory",
                        [](const Scene& s) {
                          s.Dir("prometheus", kNobody, 0755);
                          s.Dir("prometheus/node-exporter", kNobody, 0755);
                        },
                        "prometheus/node-exporter", false, "prometheus/node-exporter"},
        TextfileDirCase{"open_to_others", [](const Scene& s) { s.Dir("textfiles", kRoot, 0777); },
                        "textfiles", false, "textfiles"},
        // Where anyone may rename entries, any root directory could be
        // swapped in: the row for root's directories holds only where one
        // user alone writes the parent.
        TextfileDirCase{"roots_directory_where_others_may_write",
                        [](const Scene& s) {
                          s.Dir("open", kRoot, 0777);
                          s.Dir("open/textfiles", kRoot, 0755);
                        },
                        "open/textfiles", false, "open/textfiles"},
        TextfileDirCase{"a_file", [](const Scene& s) { s.File("textfiles", kRoot, 0644, ""); },
                        "textfiles", false, "rootonly"}),
    VALMOND_CASE_NAMES(name));

}  // namespace
}  // namespace valmond::e2e
