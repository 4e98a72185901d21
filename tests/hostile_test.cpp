// The run on a hostile or unlucky host, end to end: special files and
// planted links at the state path, memory limits, a log nobody reads, many
// runs at once and the leftovers of killed runs. Whatever happens, the run
// ends, the state file is whole and nothing but it is ever written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/dbus/message_builder_for_test.h"
#include "pkg/dbus/scripted_peer_for_test.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbus::testing::BuildReply;
using dbus::testing::Bytes;
using dbus::testing::PeerSide;
using dbus::testing::ScriptedPeer;

constexpr uid_t kNobody = 65534;

std::string LoadFailed(const std::string& path, const std::string& why) {
  return "ERROR qel.valmond failed to load state {\"error\": \"open " + path + ": " + why + "\"}";
}
std::string ListingFailed(const std::string& why) {
  return "ERROR qel.valmond failed to list systemd units {\"error\": \"" + why + "\"}";
}
std::string CreateFailed(const std::string& path, const std::string& why) {
  return "ERROR qel.valmond failed to create state file {\"error\": \"open " + path + ": " + why +
         "\"}";
}

// Runs `argv` (valmond, or a limit around it) with the system bus at
// `bus_address`, as `uid` when given.
RunResult RunOnBus(const std::vector<std::string>& argv, const std::string& bus_address,
                   std::optional<uid_t> uid = std::nullopt) {
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, "TZ=UTC0"};
  options.uid = uid;
  return RunProcess(argv, options);
}

// What stands at a path, and where a link there leads: their kinds and, for
// a device, which one.
std::vector<std::pair<mode_t, dev_t>> KindAt(const std::string& path) {
  struct stat here {
  }, there{};
  if (lstat(path.c_str(), &here) != 0) return {};
  if (stat(path.c_str(), &there) != 0) there = here;
  return {{here.st_mode & S_IFMT, here.st_rdev}, {there.st_mode & S_IFMT, there.st_rdev}};
}

class HostileTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    SetListing({{"a.service", "failed"}});
  }

  // Runs `count` probes at once, the i-th with the arguments `args(i)`.
  static void RunAtOnce(int count, const std::function<std::vector<std::string>(int)>& args) {
    std::vector<std::thread> runs;
    std::atomic<int> unexpected_status = 0;
    for (int i = 0; i < count; i++) {
      runs.emplace_back([&, i] {
        if (Valmond(args(i)).status != 0) unexpected_status++;
      });
    }
    for (std::thread& t : runs) t.join();
    EXPECT_EQ(unexpected_status, 0);
  }
};

// Things that are not a regular file, at the state path.
struct SpecialCase {
  const char* name;
  bool needs_root;
  std::function<void(const std::string& path)> make;
};
VALMOND_PRINT_CASE_AS(SpecialCase, name)

class SpecialFileTest : public HostileTest, public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(SpecialFileTest, IsRefusedWithoutBlockingAndLeftAlone) {
  const SpecialCase& c = GetParam();
  if (c.needs_root) {
    VALMOND_NEEDS(::valmond::testing::MissingRoot("to make a device node"));
  }
  std::string path = state_path();
  c.make(path);
  auto before = KindAt(path);
  RunResult r = Valmond({"--units=a.service", "--state-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err), (std::vector<std::string>{LoadFailed(path, "not a regular file"),
                                                      CreateFailed(path, "not a regular file")}));
  EXPECT_EQ(KindAt(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SpecialFileTest,
    ::testing::Values(
        SpecialCase{"fifo", false,
                    [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        SpecialCase{"socket", false,
                    [](const std::string& p) {
                      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                      sockaddr_un sa{};
                      sa.sun_family = AF_UNIX;
                      std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
                      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
                      close(fd);
                    }},
        // A copy of /dev/null: a device that writing into would not show.
        SpecialCase{"device_node", true,
                    [](const std::string& p) {
                      ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                    }},
        // (Never a link to the real /dev/null: a faulty build run as root
        // would replace it.)
        SpecialCase{"link_to_device", true,
                    [](const std::string& p) {
                      ASSERT_EQ(mknod((p + ".dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                      fs::create_symlink(p + ".dev", p);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileTest, FifoWithAReaderReceivesNothing) {
  std::string path = state_path();
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunResult r = Valmond({"--units=a.service", "--state-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);  // nothing was written into it
  close(reader);
}

// A symbolic link on the state path that must not be followed: at its last
// part, or as a directory on the way.
struct LinkCase {
  const char* name;
  const char* error;  // "%" stands for the shared directory
  const char* state;  // the state path inside the shared directory
  const char* link;   // where the link stands there
  // Makes the link at `link`; `secret` is a file only root may write,
  // inside the directory `private_dir`.
  std::function<void(const std::string& link, const std::string& secret,
                     const std::string& private_dir)>
      plant;
};
VALMOND_PRINT_CASE_AS(LinkCase, name)

class PlantedLinkTest : public HostileTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLinkTest, IsRefusedAndLeftAlone) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to plant a link as another user"));
  const LinkCase& c = GetParam();
  TempDir shared, private_dir;
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);  // like /tmp
  std::string secret = private_dir / "state.json", path = shared / c.state, link = shared / c.link;
  WriteFile(secret, "root only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  c.plant(link, secret, private_dir.path());
  std::string link_before = fs::read_symlink(link);
  RunResult r = Valmond({"--units=a.service", "--state-file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // Never read: no byte of it shows in the records.
  std::string error = c.error;
  for (size_t at; (at = error.find('%')) != std::string::npos;) error.replace(at, 1, shared.path());
  EXPECT_EQ(Records(r.err),
            (std::vector<std::string>{LoadFailed(path, error), CreateFailed(path, error)}));
  EXPECT_EQ(ReadFileOr(secret, ""), "root only\n");
  EXPECT_EQ(KindAt(secret)[0].first, S_IFREG);
  ASSERT_TRUE(fs::is_symlink(link)) << "replaced by a regular file";
  EXPECT_EQ(fs::read_symlink(link), link_before);
}

void PlantAsNobody(const std::string& target, const std::string& link) {
  fs::create_symlink(target, link);
  ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinkTest,
    ::testing::Values(
        LinkCase{"planted_by_another_user",
                 "%/state.json belongs to uid 65534, neither root nor the owner of %, "
                 "which is sticky and world-writable; run as uid 65534, or choose a path root owns",
                 "state.json", "state.json",
                 [](const std::string& link, const std::string& secret, const std::string&) {
                   PlantAsNobody(secret, link);
                 }},
        LinkCase{"directory_planted_by_another_user",
                 "%/vdir belongs to uid 65534, neither root nor the owner of %, "
                 "which is sticky and world-writable; run as uid 65534, or choose a path root owns",
                 "vdir/state.json", "vdir",
                 [](const std::string& link, const std::string&, const std::string& private_dir) {
                   PlantAsNobody(private_dir, link);
                 }},
        LinkCase{"loop", "too many levels of symbolic links", "state.json", "state.json",
                 [](const std::string& link, const std::string&, const std::string&) {
                   fs::create_symlink(link, link);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Paths at and beyond what the kernel takes: each run ends with records,
// never a crash, even on a small stack.
struct PathCase {
  const char* name;
  std::function<std::string(const std::string& dir)> path;
  bool stores;  // else: the records below, on every run
  std::function<std::vector<std::string>(const std::string& path)> records;
};
VALMOND_PRINT_CASE_AS(PathCase, name)

class LongPathTest : public HostileTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LongPathTest, EndsWithRecordsNeverACrash) {
  const PathCase& c = GetParam();
  std::string path = c.path(dir_->path());
  for (int run = 0; run < 2; run++) {
    RunResult r = RunOnBus({"/usr/bin/prlimit", "--stack=262144", ValmondBinary(),
                            "--units=a.service", "--state-file", path},
                           bus_address());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = c.records(path);
    if (c.stores && run == 1) want.clear();  // the first run stored it
    EXPECT_EQ(Records(r.err), want) << "run " << run;
  }
  if (c.stores) {
    EXPECT_EQ(ReadFileOr(path, ""), "{\"units\":{\"a.service\":-1}}\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LongPathTest,
    ::testing::Values(
        PathCase{"name_of_255_bytes",
                 [](const std::string& dir) { return dir + "/" + std::string(255, 'n'); }, true,
                 [](const std::string& path) {
                   return std::vector<std::string>{LoadFailed(path, "no such file or directory")};
                 }},
        PathCase{"forty_thousand_levels",
                 [](const std::string& dir) {
                   std::string path = dir;
                   for (int i = 0; i < 40000; i++) path += "/a";
                   return path + "/state.json";
                 },
                 false,
                 [](const std::string& path) {
                   return std::vector<std::string>{
                       LoadFailed(path, "file name too long"),
                       "ERROR qel.valmond failed to create intermediate directories for the state "
                       "file {\"error\": \"mkdir " +
                           path.substr(0, path.size() - 11) + ": file name too long\"}"};
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs valmond under an address-space limit of `megabytes`.
RunResult UnderMemoryLimit(int megabytes, std::vector<std::string> args,
                           const std::string& bus_address) {
  std::vector<std::string> argv{"/usr/bin/prlimit", "--as=" + std::to_string(megabytes << 20),
                                ValmondBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunOnBus(argv, bus_address);
}

// Plays a bus up to the listing's reply, and sends the header of a reply
// 127 MiB long.
void SendHugeReplyHeader(PeerSide& p) {
  p.AcceptAuth();
  uint32_t hello = p.ReadCall();
  p.Send(BuildReply(false, 1, hello, "s", Bytes(false).Str(":1.5").str()));
  p.ReadCall();
  Bytes h(false);
  h.Byte('l').Byte(2).Byte(0).Byte(1).U32(127u << 20).U32(2).U32(0);
  p.Send(h.str());
}

TEST_F(HostileTest, DeclaredHugeReplyUnderMemoryLimit) {
  VALMOND_NEEDS(::valmond::testing::MissingPlainBuild("cannot run under an address-space limit"));
  // A reply that says it is 127 MiB long, then nothing more. Its buffer is
  // the size it announces, which the address-space limit refuses: the
  // listing fails at once, without waiting for the bytes or the deadline.
  ScriptedPeer peer([](PeerSide& p) { SendHugeReplyHeader(p); });
  std::string path = state_path();
  auto start = std::chrono::steady_clock::now();
  RunResult r = UnderMemoryLimit(
      64, {"--units=a.service", "--dbus-call-timeout=10s", "--state-file", path}, peer.address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err),
            std::vector<std::string>{ListingFailed("dbus: cannot allocate memory")});
}

// Plays a bus that answers Hello, then the listing with no units, both in
// one write.
void AnswerWithNoUnits(PeerSide& p) {
  p.AcceptAuth();
  uint32_t hello = p.ReadCall();
  uint32_t list = p.ReadCall();
  p.Send(BuildReply(false, 1, hello, "s", Bytes(false).Str(":1.5").str()) +
         BuildReply(false, 2, list, "a(ssssssouso)", Bytes(false).U32(0).Align(8).str()));
}

// A reply announced 127 MiB long, then held back: its pages are mapped in
// only a little ahead of the bytes that fill them, so waiting for bytes that
// never come holds next to none of that memory (measured against a run
// given an empty listing, since a sanitized build starts large).
TEST_F(HostileTest, DeclaredHugeReplyHeldBackHoldsLittleMemory) {
  ScriptedPeer empty(AnswerWithNoUnits);
  RunResult baseline = RunOnBus(
      {ValmondBinary(), "--units=a.service", "--state-file", state_path()}, empty.address());
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  ScriptedPeer peer([](PeerSide& p) { SendHugeReplyHeader(p); });
  RunResult r = RunOnBus({ValmondBinary(), "--units=a.service", "--dbus-call-timeout=1s",
                          "--state-file", state_path()},
                         peer.address());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err), std::vector<std::string>{ListingFailed("dbus: deadline exceeded")});
  // A sanitized build also writes the shadow of the whole buffer, an eighth
  // of its size, as it is allocated.
  long shadow_kib = ::valmond::testing::BuiltWithSanitizers() ? (127 << 20) / 8 / 1024 : 0;
  EXPECT_LT(r.peak_rss_kib, baseline.peak_rss_kib + 16 * 1024 + shadow_kib);
}

// A bus that answers the listing at once, in the same write as Hello: with a
// call timeout of 1 ns the deadline has passed before the reply is read,
// and the listing fails, however fast the bus was.
TEST_F(HostileTest, CallDeadlinePassedBeforeTheReplyFailsAtOnce) {
  ScriptedPeer peer(AnswerWithNoUnits);
  std::string path = state_path();
  RunResult r = RunOnBus(
      {ValmondBinary(), "--units=a.service", "--dbus-call-timeout=1ns", "--state-file", path},
      peer.address());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err), std::vector<std::string>{ListingFailed("dbus: deadline exceeded")});
  EXPECT_EQ(State(), "<missing>");
}

// A bus that takes the connection and never answers: connecting runs out
// of its own bound (25 s), and the record says it was that bound, never the
// call timeout's. (As another user than root, so there is no fallback.)
TEST_F(HostileTest, HungBusRunsOutTheConnectBound) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to run as a user without the root fallback"));
  ScriptedPeer peer([](PeerSide& p) { p.Line(); }, /*abstract=*/true);
  RunResult r = RunOnBus({ValmondBinary(), "--units=a.service", "--dbus-call-timeout=1s",
                          "--state-file", state_path()},
                         peer.address(), kNobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err), std::vector<std::string>{
                                ListingFailed("dbus: connecting: deadline exceeded after 25s")});
}

TEST_F(HostileTest, HugeReplyReallySentUnderMemoryLimit) {
  VALMOND_NEEDS(::valmond::testing::MissingPlainBuild("cannot run under an address-space limit"));
  ScriptedPeer peer([](PeerSide& p) {
    SendHugeReplyHeader(p);
    // Every byte of it sent, until the client stops reading.
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 127; i++) p.Send(chunk);
  });
  std::string path = state_path();
  WriteFile(path, "{\"units\":{\"a.service\":1}}\n");
  RunResult r = UnderMemoryLimit(
      64, {"--units=a.service", "--dbus-call-timeout=20s", "--state-file", path}, peer.address());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err),
            std::vector<std::string>{ListingFailed("dbus: cannot allocate memory")});
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":1}}\n");
}

TEST_F(HostileTest, EnormousStateFileUnderMemoryLimit) {
  VALMOND_NEEDS(::valmond::testing::MissingPlainBuild("cannot run under an address-space limit"));
  std::string path = state_path();
  WriteFile(path, "{\"units\":{\"" + std::string(120'000'000, 'x') + "\":1}}\n");
  RunResult r = UnderMemoryLimit(96, {"--units=a.service", "--state-file", path}, bus_address());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records(r.err), std::vector<std::string>{
                                "ERROR qel.valmond failed to unmarshal state {\"error\": \"read " +
                                path + ": cannot allocate memory\"}"});
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":-1}}\n");
}

TEST_F(HostileTest, ClosedLogPipeStillStoresAndDeclares) {
  std::string path = state_path();
  WriteFile(path, "{\"units\":{\"a.service\":1}}\n");
  RunOptions options;
  options.closed_stderr = true;
  RunResult r =
      Valmond({"--units=a.service", "--failure-threshold=2", "--state-file", path}, options);
  EXPECT_EQ(r.status, 1);  // declared, not killed by SIGPIPE (141)
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":-1}}\n");
}

TEST_F(HostileTest, ConcurrentRunsLoseNoUpdate) {
  std::string path = state_path();
  WriteFile(path, "{\"units\":{\"a.service\":1}}\n");
  RunAtOnce(20, [&](int) {
    return std::vector<std::string>{"--units=a.service", "--failure-threshold=0", "--state-file",
                                    path};
  });
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":21}}\n");
}

TEST_F(HostileTest, ConcurrentRunsKeepEveryUnit) {
  std::string path = state_path();
  std::vector<UnitEntry> listing;
  std::string want;
  for (int i = 0; i < 30; i++) listing.push_back({"u" + std::to_string(i + 10), "active"});
  SetListing(listing);
  RunAtOnce(30, [&](int i) {
    return std::vector<std::string>{"--units=u" + std::to_string(i + 10), "--state-file", path};
  });
  for (int i = 0; i < 30; i++) want += (i ? "," : "") + ("\"u" + std::to_string(i + 10) + "\":0");
  EXPECT_EQ(State(), "{\"units\":{" + want + "}}\n");
}

}  // namespace
}  // namespace valmond::e2e
