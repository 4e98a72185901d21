#include "cmd/valmond/internal/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ios>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/valmond/internal/logged_test.h"
#include "cmd/valmond/internal/state.h"
#include "pkg/logging/capture_for_test.h"
#include "pkg/logging/logging.h"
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
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// A bound no wait in these tests reaches unless the code waits where it
// must not: such a run then ends with the time-out's record, and fails.
constexpr std::chrono::seconds kLongerThanAnyTest{30};
constexpr uid_t kOther = 1234;

void Age(const std::string& path, std::chrono::minutes by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// Runs `body` in a child as `uid`, which holds what it opened until the
// child is killed; returns the child's pid once `body` has run.
pid_t HoldAs(uid_t uid, const std::function<void()>& body) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    body();
    if (write(ready[1], "x", 1) != 1) _exit(101);
    pause();
    _exit(0);
  }
  char c;
  close(ready[1]);
  if (read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  return pid;
}

void Release(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class StateLockTest : public LoggedScratchDirTest {};

TEST_F(StateLockTest, SecondHolderTimesOutWithTheRecord) {
  std::string path = Path("s.json");
  StateLock first = LockState(path);
  ASSERT_TRUE(first.held());
  StateLock second = LockState(path, 50ms);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(captured_.lines,
            std::vector<std::string>{"ERROR qel failed to lock state file {\"error\": "
                                     "\"flock " +
                                     Path(".s.json.valmond-lock") + ": timed out after 50ms\"}"});
  EXPECT_EQ(fs::status(Path(".s.json.valmond-lock")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// The wait polls often enough to take a lock soon after its holder lets go,
// however long it has waited already: the pause between tries stays short.
TEST_F(StateLockTest, TakesTheLockSoonAfterALongHolderLetsGo) {
  std::string path = Path("s.json");
  { StateLock made = LockState(path); }
  int holder = open(Path(".s.json.valmond-lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  std::thread release([holder] {
    std::this_thread::sleep_for(1200ms);
    close(holder);
  });
  auto start = std::chrono::steady_clock::now();
  StateLock lock = LockState(path, 5s);
  auto took = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_TRUE(lock.held());
  EXPECT_LT(took, 1450ms);
}

// On a file system without locks (NFS without its lock daemon) the run
// goes on at once, saying so, rather than waiting out the time-out as if
// another run held the lock.
TEST_F(StateLockTest, FileSystemWithoutLocksIsToldApartFromAHolder) {
  std::string path = Path("s.json");
  int status = ::valmond::testing::InChild([&] {
    if (!::valmond::testing::FailSystemCall(SYS_flock, ENOLCK)) {
      return ::valmond::testing::kNoFilter;
    }
    // A wait would end only with the time-out, and say so.
    StateLock lock = LockState(path, kLongerThanAnyTest);
    std::vector<std::string> said = {"ERROR qel failed to lock state file {\"error\": \"flock " +
                                     Path(".s.json.valmond-lock") + ": no locks available\"}"};
    return !lock.held() && captured_.lines == said ? 0 : 1;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0);
}

// A lock file that is already there, and what a run makes of it: kept as it
// is where it is settled (the lock's owner, 0600), else replaced by a fresh
// one, never given another owner or mode in place.
struct ExistingLockCase {
  const char* name;
  uid_t runner;
  mode_t dir_mode;
  uid_t state_owner;
  uid_t lock_owner;
  mode_t lock_mode;
  bool kept;            // the same file, its owner and mode as they were
  uid_t owner_after;    // of the lock file there after the run
  const char* refusal;  // where the run goes on unlocked: what it says
};
VALMOND_PRINT_CASE_AS(ExistingLockCase, name)

class ExistingLockTest : public StateLockTest,
                         public ::testing::WithParamInterface<ExistingLockCase> {};

TEST_P(ExistingLockTest, IsKeptWhereSettledElseReplacedNeverChanged) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to act as another user and give files owners"));
  const ExistingLockCase& c = GetParam();
  std::string path = Path("s.json"), lock = Path(".s.json.valmond-lock");
  WriteFile(path, "{}\n");
  WriteFile(lock, "");
  ASSERT_EQ(chown(path.c_str(), c.state_owner, c.state_owner), 0);
  ASSERT_EQ(chown(lock.c_str(), c.lock_owner, c.lock_owner), 0);
  ASSERT_EQ(chmod(lock.c_str(), c.lock_mode), 0);
  ASSERT_EQ(chmod(dir_.c_str(), c.dir_mode), 0);
  // Held open, so that a replacement cannot reuse its inode number.
  int old = open(lock.c_str(), O_PATH | O_CLOEXEC);
  struct stat before {
  }, after{};
  ASSERT_EQ(fstat(old, &before), 0);
  std::string want = c.refusal == nullptr
                         ? ""
                         : "ERROR qel failed to lock state file {\"error\": \"lock " + lock + ": " +
                               lock + " " + c.refusal + "\"}";
  // 0: held silently; 1: not held, with the record wanted; 2: neither.
  int outcome = ::valmond::testing::InChild([&] {
    if (c.runner != 0 && (setgid(c.runner) != 0 || setuid(c.runner) != 0)) return 100;
    StateLock taken = LockState(path, 2s);
    if (taken.held() && captured_.lines.empty()) return 0;
    return !taken.held() && captured_.lines == std::vector<std::string>{want} ? 1 : 2;
  });
  EXPECT_EQ(outcome, c.refusal == nullptr ? 0 : 1) << "0: held silently, 1: " << want;
  ASSERT_EQ(stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << (c.kept ? "replaced" : "kept");
  EXPECT_EQ(after.st_uid, c.owner_after);
  EXPECT_EQ(after.st_mode & 07777, c.kept ? c.lock_mode : 0600u);
  ASSERT_EQ(fstat(old, &after), 0);
  EXPECT_EQ(after.st_uid, c.lock_owner) << "the old file was given another owner";
  EXPECT_EQ(after.st_mode & 07777, c.lock_mode) << "the old file was given another mode";
  close(old);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ExistingLockTest,
    ::testing::Values(
        ExistingLockCase{.name = "settled",
                         .runner = 0,
                         .dir_mode = 0755,
                         .state_owner = 0,
                         .lock_owner = 0,
                         .lock_mode = 0600,
                         .kept = true,
                         .owner_after = 0,
                         .refusal = nullptr},
        // The state file's owner is trusted with the lock beside it.
        ExistingLockCase{.name = "owners_lock_kept_by_root",
                         .runner = 0,
                         .dir_mode = 0755,
                         .state_owner = kNobody,
                         .lock_owner = kNobody,
                         .lock_mode = 0600,
                         .kept = true,
                         .owner_after = kNobody,
                         .refusal = nullptr},
        // Anyone who can open it could hold it.
        ExistingLockCase{.name = "own_lock_open_to_others",
                         .runner = 0,
                         .dir_mode = 0755,
                         .state_owner = 0,
                         .lock_owner = 0,
                         .lock_mode = 0644,
                         .kept = false,
                         .owner_after = 0,
                         .refusal = nullptr},
        ExistingLockCase{.name = "users_own_lock_open_to_others",
                         .runner = kNobody,
                         .dir_mode = 01777,
                         .state_owner = kNobody,
                         .lock_owner = kNobody,
                         .lock_mode = 0664,
                         .kept = false,
                         .owner_after = kNobody,
                         .refusal = nullptr},
        // A user's file in a directory only root may write is its own lock,
        // for root's runs too: a lock file an earlier run left is not used.
        ExistingLockCase{.name = "lock_file_in_the_in_place_layout_left_alone",
                         .runner = 0,
                         .dir_mode = 0755,
                         .state_owner = kNobody,
                         .lock_owner = 0,
                         .lock_mode = 0600,
                         .kept = true,
                         .owner_after = 0,
                         .refusal = nullptr},
        ExistingLockCase{
            .name = "roots_lock_in_a_users_shared_directory",
            .runner = kNobody,
            .dir_mode = 01777,
            .state_owner = kNobody,
            .lock_owner = 0,
            .lock_mode = 0644,
            .kept = true,
            .owner_after = 0,
            .refusal = "belongs to uid 0, not to uid 65534, whose runs use it; remove it"}),
    [](const auto& info) { return std::string(info.param.name); });

// On NFS, flock is emulated with whole-file POSIX locks, and an exclusive
// one needs a descriptor open for writing: every open of the lock file,
// the one that makes it and the one that finds it, is for writing.
TEST_F(StateLockTest, LockFileIsOpenedForWriting) {
  std::string path = Path("s.json");
  WriteFile(path, "{}\n");
  int status = ::valmond::testing::InChild([&] {
    std::mutex mu;
    std::vector<int> modes;  // of each open of the lock file
    bool filtered =
        ::valmond::testing::BeforeEachCall({SYS_openat}, [&](long, const std::uint64_t* args) {
          auto name = std::bit_cast<const char*>(static_cast<std::uintptr_t>(args[1]));
          if (std::string_view(name) != ".s.json.valmond-lock") return;
          std::lock_guard hold(mu);
          modes.push_back(int(args[2]) & O_ACCMODE);
        });
    if (!filtered) return ::valmond::testing::kNoFilter;
    for (int run = 0; run < 2; run++) {
      if (!LockState(path).held()) return 1;
    }
    std::lock_guard hold(mu);
    if (modes.size() != 2) return 2;
    return modes == std::vector<int>{O_RDWR, O_RDWR} ? 0 : 3;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0) << "1: not held, 2: not made and then found, 3: opened read-only";
}

// So is the state file where it is its own lock (another user's file in a
// directory only root may write), by root's runs and its owner's alike.
TEST_F(StateLockTest, StateFileAsItsOwnLockIsOpenedForWriting) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to give the state file another owner"));
  std::string path = Path("s.json");
  WriteFile(path, "{}\n");
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (uid_t runner : {uid_t{0}, kNobody}) {
    int status = ::valmond::testing::InChild([&] {
      if (runner != 0 && (setgid(runner) != 0 || setuid(runner) != 0)) return 100;
      std::mutex mu;
      std::vector<int> modes;  // of each open of the state file
      bool filtered =
          ::valmond::testing::BeforeEachCall({SYS_openat}, [&](long, const std::uint64_t* args) {
            auto name = std::bit_cast<const char*>(static_cast<std::uintptr_t>(args[1]));
            if (std::string_view(name) != "s.json") return;
            std::lock_guard hold(mu);
            modes.push_back(int(args[2]) & O_ACCMODE);
          });
      if (!filtered) return ::valmond::testing::kNoFilter;
      if (!LockState(path).held()) return 1;
      std::lock_guard hold(mu);
      return modes == std::vector<int>{O_RDWR} ? 0 : 3;
    });
    ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
    EXPECT_EQ(status, 0) << "as uid " << runner << "; 1: not held, 3: not opened once, for writing";
    EXPECT_FALSE(std::filesystem::exists(Path(".s.json.valmond-lock")));
  }
}

// A run that waited on a lock file that another run replaced meanwhile
// holds nothing: it takes the lock again, on the file that has the name now.
TEST_F(StateLockTest, LockReplacedWhileWaitingIsTakenAgainByItsName) {
  std::string path = Path("s.json"), lock = Path(".s.json.valmond-lock");
  WriteFile(path, "{}\n");
  { StateLock made = LockState(path); }
  int old = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(old, LOCK_EX), 0);
  std::atomic<bool> fresh_released = false;
  std::thread replace([&] {
    std::this_thread::sleep_for(200ms);
    // What a replacing run does: a fresh file at the name, held.
    unlink(lock.c_str());
    int fresh = open(lock.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    flock(fresh, LOCK_EX);
    close(old);  // the waiting run now has the old file's lock
    std::this_thread::sleep_for(400ms);
    fresh_released = true;
    close(fresh);
  });
  StateLock taken = LockState(path, 5s);
  // Taken only once the file that has the name now was let go.
  bool after_the_fresh_one = fresh_released;
  replace.join();
  EXPECT_TRUE(taken.held());
  EXPECT_TRUE(after_the_fresh_one) << "held the replaced file's lock";
  EXPECT_EQ(captured_.lines, std::vector<std::string>{});
}

TEST_F(StateLockTest, BareRelativePathIsLockedInTheWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  StateLock first = LockState("s.json");
  StateLock second = LockState("s.json", 50ms);
  fs::current_path(before);
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(fs::exists(Path(".s.json.valmond-lock")));
}

TEST_F(StateLockTest, LinksFromDifferentDirectoriesShareOneLock) {
  fs::create_directories(Path("real"));
  fs::create_directories(Path("one"));
  fs::create_directories(Path("two"));
  fs::create_symlink(Path("real/s.json"), Path("one/s.json"));
  fs::create_symlink("../real", Path("two/dir"));
  StateLock first = LockState(Path("one/s.json"));
  StateLock second = LockState(Path("two/dir/s.json"), 50ms);
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(second.held());
}

TEST_F(StateLockTest, LongNamesGetShortenedSideNames) {
  std::string name(255, 'n');
  EXPECT_LE(sys::LockFileName(name).size(), 255u);
  EXPECT_LE(sys::TemporaryName(name).size(), 255u);
  EXPECT_TRUE(sys::IsTemporaryName(sys::TemporaryName(name), name));
  // Two long names that share their start still get names of their own.
  EXPECT_NE(sys::LockFileName(name), sys::LockFileName(std::string(254, 'n') + "m"));
  StateLock lock = LockState(Path(name));
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(captured_.lines, std::vector<std::string>{});
}

// Opens and flocks each of `names` in `dir` that it can, and keeps them.
void FlockAll(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
  }
}

// Another user opens and holds whatever the modes let it: the directory, the
// state file (0644), the lock file. None of it may hold up a run of root's
// (the test runs as root), in a root-owned 0755 directory or in a shared one.
class OtherUserTest : public StateLockTest, public ::testing::WithParamInterface<int> {};

TEST_P(OtherUserTest, CannotDelayARootRun) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to act as another user"));
  std::string path = Path("s.json");
  WriteFile(path, "{}\n");
  fs::permissions(path, fs::perms(0644));
  { StateLock made = LockState(path); }  // the lock file exists, as after any run
  fs::permissions(dir_, fs::perms(GetParam()));
  pid_t holder = HoldAs(kNobody, [&] { FlockAll(dir_, {".", "s.json", ".s.json.valmond-lock"}); });
  ASSERT_GT(holder, 0);
  // The holder never lets go: a run it held up would only time out.
  StateLock lock = LockState(path, kLongerThanAnyTest);
  Release(holder);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(captured_.lines, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DirectoryModes, OtherUserTest, ::testing::Values(0755, 01777),
                         [](const auto& info) {
                           return std::string(info.param == 0755 ? "mode_0755" : "mode_1777");
                         });

TEST_F(StateLockTest, PlantedLockFileIsReplacedOrRefusedNeverWaitedFor) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to act as other users"));
  fs::permissions(dir_, fs::perms(01777));
  std::string lock = Path(".s.json.valmond-lock");
  // Planted by nobody before any run, and held.
  pid_t holder = HoldAs(kNobody, [&] {
    int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    flock(fd, LOCK_EX);
  });
  ASSERT_GT(holder, 0);
  // Another user's run may not remove it: it goes on alone at once, saying
  // why, where a wait for nobody's hold would only have timed out.
  int status = 0;
  pid_t victim = fork();
  if (victim == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(100);
    StateLock alone = LockState(Path("s.json"), kLongerThanAnyTest);
    bool refused = captured_.lines.size() == 1 &&
                   captured_.lines[0].find("belongs to uid 65534") != std::string::npos;
    _exit(alone.held() ? 1 : refused ? 0 : 2);
  }
  waitpid(victim, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: held nobody's lock, 2: not refused for its owner";
  // Root's run replaces it with its own.
  StateLock root_lock = LockState(Path("s.json"), 2s);
  Release(holder);
  EXPECT_TRUE(root_lock.held());
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A directory that is not empty cannot be removed from the lock's name:
// it is moved aside whole, under a temporary's name, and the lock made.
TEST_F(StateLockTest, DirectoryAtTheLockIsMovedAsideWithWhatItHolds) {
  fs::create_directories(Path(".s.json.valmond-lock/kept"));
  StateLock lock = LockState(Path("s.json"), 2s);
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(fs::is_regular_file(Path(".s.json.valmond-lock")));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename();
    if (name.starts_with(".s.json.valmond-tmp-") && fs::is_directory(entry.path() / "kept")) {
      aside.push_back(name);
    }
  }
  EXPECT_EQ(aside.size(), 1u);
}

// Files beside the state file, and whether a run that takes the lock
// removes them.
struct LeftoverCase {
  const char* name;
  bool needs_root;
  std::string file;  // its name beside "s.json"
  uid_t owner;
  std::chrono::minutes age;
  bool is_directory;
  bool removed;
};
VALMOND_PRINT_CASE_AS(LeftoverCase, name)

class LeftoverTest : public StateLockTest, public ::testing::WithParamInterface<LeftoverCase> {
 protected:
  // Puts the case's file beside "s.json", in a shared directory; its path.
  std::string PlaceFile(const LeftoverCase& c) {
    fs::permissions(dir_, fs::perms(01777));
    std::string file = Path(c.file);
    if (c.is_directory) {
      fs::create_directory(file);
    } else {
      WriteFile(file, "{}\n");
    }
    if (c.owner != geteuid()) {
      EXPECT_EQ(lchown(file.c_str(), c.owner, c.owner), 0);
    }
    Age(file, c.age);
    return file;
  }
};

// A store that finds its first temporary name taken (a run was killed
// between naming its new file and renaming it) sweeps: only the old
// temporaries of our own go, and the store is made all the same.
TEST_P(LeftoverTest, SweptWhereTheFirstNameIsTaken) {
  const LeftoverCase& c = GetParam();
  if (c.needs_root) {
    VALMOND_NEEDS(::valmond::testing::MissingRoot("to give files other owners"));
  }
  std::string file = PlaceFile(c);
  std::string sign = Path(sys::FirstTemporaryName("s.json"));
  WriteFile(sign, "{}\n");
  Age(sign, 11min);
  EXPECT_TRUE(StoreTo(State{{{"a.service", 2}}}, Path("s.json")).empty());
  EXPECT_EQ(ReadFileOr(Path("s.json"), ""), "{\"units\":{\"a.service\":2}}\n");
  EXPECT_EQ(fs::exists(file), !c.removed);
  EXPECT_FALSE(fs::exists(sign));
}

// Without that sign the directory is not read: even a dead run's temporary
// of another form stays.
TEST_P(LeftoverTest, KeptWhereNothingIsAmiss) {
  const LeftoverCase& c = GetParam();
  if (c.needs_root) {
    VALMOND_NEEDS(::valmond::testing::MissingRoot("to give files other owners"));
  }
  std::string file = PlaceFile(c);
  EXPECT_TRUE(StoreTo(State{{{"a.service", 2}}}, Path("s.json")).empty());
  EXPECT_TRUE(fs::exists(file));
}

const std::string kTemp = sys::TemporaryName("s.json");

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LeftoverTest,
    ::testing::Values(
        // A killed run's, in any PID namespace, PID 1 included: no PID in it.
        LeftoverCase{"dead_runs_temporary", false, kTemp, geteuid(), 11min, false, true},
        LeftoverCase{"live_runs_temporary", false, kTemp, geteuid(), 0min, false, false},
        LeftoverCase{"another_users_look_alike", true, kTemp, kOther, 11min, false, false},
        LeftoverCase{"directory_of_that_name", false, kTemp, geteuid(), 11min, true, false},
        LeftoverCase{"persons_backup", false, ".s.json.20240514.backup", geteuid(), 11min, false,
                     false},
        LeftoverCase{"older_form_with_pid", false, ".s.json.12345.Ab12Cd", geteuid(), 11min, false,
                     false},
        LeftoverCase{"temporary_of_another_file", false, sys::TemporaryName("t.json"), geteuid(),
                     11min, false, false},
        LeftoverCase{"cut_short", false, kTemp.substr(0, kTemp.size() - 1), geteuid(), 11min, false,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Taking the lock ahead, as it is: held only where LockState would have
// nothing to make, fix or wait for; otherwise nothing is changed or said.
class QuietLockTest;

struct QuietCase {
  const char* name;
  std::function<void(QuietLockTest&)> arrange;
  bool held;
};
VALMOND_PRINT_CASE_AS(QuietCase, name)

class QuietLockTest : public StateLockTest, public ::testing::WithParamInterface<QuietCase> {
 public:
  using StateLockTest::Path;

  void MakeLock(mode_t mode) {
    std::string lock = Path(".s.json.valmond-lock");
    WriteFile(lock, "");
    chmod(lock.c_str(), mode);
  }
  // Another run's hold on the lock, until the test ends.
  void HoldLock() {
    holder_ = open(Path(".s.json.valmond-lock").c_str(), O_RDONLY | O_CLOEXEC);
    flock(holder_, LOCK_EX);
  }

 protected:
  void TearDown() override {
    if (holder_ >= 0) close(holder_);
    StateLockTest::TearDown();
  }

 private:
  int holder_ = -1;
};

TEST_P(QuietLockTest, TakesOnlyWhatNeedsNoChangeAndNoWait) {
  const QuietCase& c = GetParam();
  WriteFile(Path("s.json"), "{}\n");
  c.arrange(*this);
  struct stat before {
  }, after{};
  bool had_lock = stat(Path(".s.json.valmond-lock").c_str(), &before) == 0;
  std::set<std::string> entries = Entries();
  // A wait would show as a failure to lock, logged.
  StateLock lock = TryLockStateAsItIs(FindStateFile(Path("s.json")));
  EXPECT_EQ(lock.held(), c.held);
  EXPECT_EQ(Entries(), entries);
  EXPECT_EQ(captured_.lines, std::vector<std::string>{});
  if (had_lock) {
    ASSERT_EQ(stat(Path(".s.json.valmond-lock").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Quiet, QuietLockTest,
    ::testing::Values(
        QuietCase{"settled_lock", [](QuietLockTest& t) { t.MakeLock(0600); }, true},
        QuietCase{"no_lock_file_yet", [](QuietLockTest&) {}, false},
        QuietCase{"lock_open_to_others", [](QuietLockTest& t) { t.MakeLock(0644); }, false},
        QuietCase{"lock_held_by_another_run",
                  [](QuietLockTest& t) {
                    t.MakeLock(0600);
                    t.HoldLock();
                  },
                  false},
        QuietCase{"directory_at_the_lock",
                  [](QuietLockTest& t) { fs::create_directory(t.Path(".s.json.valmond-lock")); },
                  false},
        QuietCase{"state_file_a_directory",
                  [](QuietLockTest& t) {
                    fs::remove(t.Path("s.json"));
                    fs::create_directory(t.Path("s.json"));
                    t.MakeLock(0600);
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace valmond::internal
