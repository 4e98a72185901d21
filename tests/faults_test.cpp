// Faults around the state file, end to end: a full or read-only file
// system, missing permissions, a directory or a file in the way, a run
// killed at any moment, and many runs at once. Whatever happens, the state
// file is the previous one or the new one, never empty or cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bus_fixture.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const std::string kOld = "{\"units\":{\"a.service\":1}}\n";

class FaultTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    SetListing({{"a.service", "failed"}});
  }
  void TearDown() override {
    if (mounted_) umount2(mount_dir_->path().c_str(), MNT_DETACH);
  }

  // A small tmpfs (or another file system) of its own holding the old
  // state file; needs root.
  std::string MountTmpfs(const std::string& options, const char* type = "tmpfs") {
    mount_dir_ = std::make_unique<TempDir>();
    if (mount(type, mount_dir_->path().c_str(), type, 0, options.c_str()) != 0) return "";
    mounted_ = true;
    WriteFile(*mount_dir_ / "state.json", kOld);
    return *mount_dir_ / "state.json";
  }

  // One run on `path`; checks the record and that the old file is intact.
  void ExpectFailureKeepsOld(const std::string& path, const std::string& record,
                             std::optional<uid_t> uid = std::nullopt) {
    RunOptions options;
    options.uid = uid;
    RunResult r =
        Valmond({"--units=a.service", "--failure-threshold=2", "--state-file", path}, options);
    EXPECT_EQ(r.status, 1) << r.err;  // a.service went from 1 to 2 failures: declared
    std::vector<std::string> records = Records(r.err);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), record);
    EXPECT_EQ(ReadFileOr(path, "<missing>"), kOld);
  }

  std::unique_ptr<TempDir> mount_dir_;
  bool mounted_ = false;
};

TEST_F(FaultTest, FullFileSystem) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a tmpfs"));
  std::string path = MountTmpfs("size=64k");
  ASSERT_FALSE(path.empty());
  // Fill it up.
  WriteFile(*mount_dir_ / "filler", std::string(128 * 1024, 'x'));
  ExpectFailureKeepsOld(path, "ERROR qel.valmond failed to marshal state {\"error\": \"write " +
                                  path + ": no space left on device\"}");
}

TEST_F(FaultTest, NoInodesLeft) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a tmpfs"));
  std::string path = MountTmpfs("size=1m,nr_inodes=16");
  ASSERT_FALSE(path.empty());
  for (int i = 0; i < 64; i++) WriteFile(*mount_dir_ / ("f" + std::to_string(i)), "");
  ExpectFailureKeepsOld(path, "ERROR qel.valmond failed to create state file {\"error\": \"open " +
                                  path + ": no space left on device\"}");
}

// Where the directory is not writable, the file is rewritten in place; a
// full disk must not cut it even there.
TEST_F(FaultTest, FullFileSystemInPlace) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a tmpfs and switch users"));
  std::string path = MountTmpfs("size=64k,mode=0755");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  WriteFile(*mount_dir_ / "filler", std::string(128 * 1024, 'x'));
  RunOptions options;
  options.uid = kNobody;
  // One more unit makes the new text longer than the old, by more than the
  // page the old one has.
  RunResult r = Valmond({"--units=a.service," + std::string(8192, 'b') + ".service",
                         "--failure-threshold=2", "--state-file", path},
                        options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Records(r.err).back(),
            "ERROR qel.valmond failed to marshal state {\"error\": \"write " + path +
                ": no space left on device\"}");
  EXPECT_EQ(ReadFileOr(path, "<missing>"), kOld);
}

// ramfs has no fallocate: the in-place rewrite reserves its space another
// way and still stores.
TEST_F(FaultTest, InPlaceWithoutFallocate) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a ramfs and switch users"));
  std::string path = MountTmpfs("mode=0755", "ramfs");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  RunOptions options;
  options.uid = kNobody;
  RunResult r =
      Valmond({"--units=a.service", "--failure-threshold=0", "--state-file", path}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileOr(path, "<missing>"), "{\"units\":{\"a.service\":2}}\n") << r.err;
}

TEST_F(FaultTest, ReadOnlyFileSystem) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("to mount a tmpfs"));
  std::string path = MountTmpfs("size=64k");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(mount(nullptr, mount_dir_->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  ExpectFailureKeepsOld(path, "ERROR qel.valmond failed to create state file {\"error\": \"open " +
                                  path + ": read-only file system\"}");
}

TEST_F(FaultTest, NoPermissionOnFileOrDirectory) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to switch users"));
  std::string path = *dir_ / "state.json";
  WriteFile(path, kOld);
  chmod(dir_->path().c_str(), 0755);  // nobody can neither create files here
  chmod(path.c_str(), 0644);          // nor write this one
  ExpectFailureKeepsOld(path,
                        "ERROR qel.valmond failed to create state file {\"error\": \"open " + path +
                            ": permission denied\"}",
                        kNobody);
}

TEST_F(FaultTest, PathIsADirectory) {
  std::string path = *dir_ / "state.json";
  std::filesystem::create_directory(path);
  RunResult r = Valmond({"--units=a.service", "--state-file", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Records(r.err),
            (std::vector<std::string>{
                "ERROR qel.valmond failed to unmarshal state {\"error\": \"read " + path +
                    ": is a directory\"}",
                "ERROR qel.valmond failed to create state file {\"error\": \"open " + path +
                    ": is a directory\"}"}));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(FaultTest, ParentIsAFile) {
  WriteFile(*dir_ / "file", "keep");
  std::string path = *dir_ / "file/sub/state.json";
  RunResult r = Valmond({"--units=a.service", "--state-file", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Records(r.err).back(),
            "ERROR qel.valmond failed to create intermediate directories for the state file "
            "{\"error\": \"mkdir " +
                (*dir_ / "file") + ": not a directory\"}");
  EXPECT_EQ(ReadFileOr(*dir_ / "file", ""), "keep");
}

// The file holds {"units":{"a.service":N}} for some N.
std::optional<long> Counter(const std::string& text) {
  static const std::regex kForm(R"(\{"units":\{"a\.service":(-?[0-9]+)\}\}\n)");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return std::nullopt;
  return std::stol(m[1]);
}

TEST_F(FaultTest, KilledAtAnyMomentLeavesOldOrNew) {
  SetListing({{"a.service", "failed"}});
  std::string path = state_path();
  WriteFile(path, "{\"units\":{\"a.service\":0}}\n");
  // Kill times spread over a whole run's length, however fast this build is.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Valmond({"--units=a.service", "--failure-threshold=0", "--state-file", path}).status,
            0);
  auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  long last = 1;
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, run_us * 5 / 4);
  std::string binary = ValmondBinary(), bus = "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address();
  int killed_midway = 0;
  for (int i = 0; i < 300; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      char* argv[] = {binary.data(),
                      const_cast<char*>("--units=a.service"),
                      const_cast<char*>("--failure-threshold=0"),
                      const_cast<char*>("--state-file"),
                      path.data(),
                      nullptr};
      char* envp[] = {bus.data(), nullptr};
      execve(argv[0], argv, envp);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) killed_midway++;
    std::optional<long> counter = Counter(ReadFileOr(path, ""));
    ASSERT_TRUE(counter.has_value()) << "after run " << i << ": " << ReadFileOr(path, "<missing>");
    ASSERT_TRUE(*counter == last || *counter == last + 1) << *counter << " after " << last;
    last = *counter;
  }
  EXPECT_GT(killed_midway, 0);
  EXPECT_GT(last, 1);  // and some ran to the end
  // A killed run leaves at most a temporary, which a whole run clears once
  // it is too old to be a live run's.
  for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
    if (e.path().filename().string().starts_with(".state.json.valmond-tmp-")) {
      std::filesystem::last_write_time(
          e.path(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
    }
  }
  ASSERT_EQ(Valmond({"--units=a.service", "--failure-threshold=0", "--state-file", path}).status,
            0);
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
    entries.insert(e.path().filename());
  }
  EXPECT_EQ(entries, (std::set<std::string>{".state.json.valmond-lock", "state.json"}));
}

TEST_F(FaultTest, ManyRunsAtOnce) {
  std::string path = state_path();
  WriteFile(path, "{\"units\":{\"a.service\":0}}\n");
  std::vector<std::thread> runs;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 24; i++) {
    runs.emplace_back([&] {
      RunResult r = Valmond({"--units=a.service", "--failure-threshold=0", "--state-file", path});
      if (r.status != 0) failures++;
    });
  }
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(failures, 0);
  std::optional<long> counter = Counter(ReadFileOr(path, ""));
  ASSERT_TRUE(counter.has_value()) << ReadFileOr(path, "<missing>");
  EXPECT_GE(*counter, 1);
  EXPECT_LE(*counter, 24);
  // No temporary file is left beside it, only the lock.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
    entries.insert(e.path().filename());
  }
  EXPECT_EQ(entries, (std::set<std::string>{".state.json.valmond-lock", "state.json"}));
}

}  // namespace
}  // namespace valmond::e2e
