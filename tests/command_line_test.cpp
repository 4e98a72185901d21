// The command's own edges end to end: option errors, bus addresses, and the
// root fallback to systemd's private socket.
#include <gtest/gtest.h>
#include <chrono>

#include <sys/types.h>

#include <cstdint>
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

using namespace std::chrono_literals;
using dbus::testing::BuildReply;
using dbus::testing::BuildUnitsBody;
using dbus::testing::Bytes;
using dbus::testing::PeerSide;
using dbus::testing::ScriptedPeer;

// The customary uid of nobody; the tests need only that it is not root.
constexpr uid_t kNobody = 65534;

// Runs the command with `args` after the binary's path and `env` as the options' environment, with
// no private /run and no change of user.
RunResult RunPlain(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv{ValmondBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = std::move(env);
  return RunProcess(argv, options);
}

// Compared byte for byte with standard error, so a changed flag, default or column in the
// command's help has to be changed here too. The first line carries the path the binary was
// started with.
std::string Usage() {
  return "Usage of " + ValmondBinary() +
         ":\n"
         "      --dbus-call-timeout duration   timeout for D-Bus calls (default 1m0s)\n"
         "      --failure-threshold uint       minimum consecutive failures for a probe to be "
         "considered failed after having succeeded (default 3)\n"
         "      --state-file string            path to a file where the intermediate state should "
         "be stored (default \"/run/tarnwell/valmond-state.json\")\n"
         "      --units strings                a comma separated list of systemd units whose "
         "state should be probed\n";
}

// `message` is the bare first line; the test adds the newline, and the usage where it belongs.
struct RejectCase {
  const char* what;
  std::vector<std::string> args;
  std::string message;
};
VALMOND_PRINT_CASE_AS(RejectCase, what)

class RejectionTest : public ::testing::TestWithParam<RejectCase> {};

// A rejected command line puts the message on both streams, but the usage on standard error only.
// The missing state file shows that the run stopped before storing anything.
TEST_P(RejectionTest, BothStreamsAndStatus2) {
  TempDir dir;
  std::vector<std::string> args{"--state-file=" + (dir / "s.json")};  // never used
  // The case's arguments go last, so that a trailing --units has nothing after it to take as its
  // value.
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  RunResult r = RunPlain(args, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, GetParam().message + "\n" + Usage());
  EXPECT_EQ(r.out, GetParam().message + "\n");
  EXPECT_EQ(ReadFileOr(dir / "s.json", "<missing>"), "<missing>");
}

// The near misses pin down the parsing: --unit is not completed to --units, and -units=a is read
// as one-letter flags, failing at 'u'. The value 5%s%d holds printf conversions, which have to
// come back unchanged in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectionTest,
    ::testing::Values(
        RejectCase{"units_last", {"--units"}, "flag needs an argument: --units"},
        RejectCase{"bad_syntax", {"---units"}, "bad flag syntax: ---units"},
        RejectCase{"abbreviated", {"--unit=a"}, "unknown flag: --unit"},
        RejectCase{"one_letter", {"-units=a"}, "unknown shorthand flag: 'u' in -units=a"},
        RejectCase{"signed_threshold",
                   {"--failure-threshold=+3"},
                   "invalid argument \"+3\" for \"--failure-threshold\" flag: parsing \"+3\": "
                   "invalid syntax"},
        RejectCase{"percent_sign",
                   {"--dbus-call-timeout=5%s%d"},
                   "invalid argument \"5%s%d\" for \"--dbus-call-timeout\" flag: unknown unit "
                   "\"%s%d\" in duration \"5%s%d\""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Help, UsageOnStderrAndOneLineOnStdout) {
  for (std::string arg : {"-h", "-help", "--help", "--help=yes"}) {
    // The unknown flag after the help flag must go unreported: help ends the parsing where it
    // stands, and --help=yes counts as help too.
    RunResult r = RunPlain({arg, "--bogus"});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.err, Usage());
    EXPECT_EQ(r.out, "help requested\n");
  }
}

// `error` is pasted unescaped into the expected JSON field, so a text with quotes or backslashes
// would have to be written here in its escaped form.
struct AddressCase {
  const char* what;
  std::string env;
  bool as_root;
  std::string error;
};
VALMOND_PRINT_CASE_AS(AddressCase, what)

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

// Runs in a private /run, so the machine's own sockets play no part.
TEST_P(AddressTest, ConnectErrorIsLogged) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("for a private /run and to switch users"));
  TempDir dir;
  RunOptions options;
  options.private_run.emplace();
  // Only root falls back to systemd's private socket, so the user decides which path the error
  // names.
  if (!GetParam().as_root) options.uid = kNobody;
  options.env = {GetParam().env, "TZ=UTC0"};
  std::string state = dir / "s.json";
  RunResult r = RunProcess({ValmondBinary(), "--units=a", "--state-file", state}, options);
  // A failed connection is logged, not turned into an exit status; the run leaves no state file
  // either.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Records(r.err), std::vector<std::string>{
                                "ERROR qel.valmond failed to list systemd units {\"error\": \"" +
                                GetParam().error + "\"}"});
  EXPECT_EQ(ReadFileOr(state, "<missing>"), "<missing>");
}

// An empty address counts as unset and leads to the default socket. The cases no_socket and
// root_reports_the_private_socket share one address and differ only in the user: for root the
// error of the second attempt, on the private socket, replaces that of the first.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressTest,
    ::testing::Values(
        AddressCase{"empty_means_default", "DBUS_SYSTEM_BUS_ADDRESS=", false,
                    "dial unix /var/run/dbus/system_bus_socket: connect: no such file or "
                    "directory"},
        AddressCase{"no_socket", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus", false,
                    "dial unix /nonexistent/bus: connect: no such file or directory"},
        AddressCase{"no_transport", "DBUS_SYSTEM_BUS_ADDRESS=/run/bus", false,
                    "dbus: invalid bus address (no transport)"},
        AddressCase{"root_reports_the_private_socket",
                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus", true,
                    "dial unix /run/systemd/private: connect: no such file or directory"}),
    [](const auto& info) { return std::string(info.param.what); });

// Plays systemd's private socket: no Hello, one ListUnits.
void PrivateSocketManager(PeerSide& p, std::string* first_call) {
  // The order is the protocol's: authentication comes before any message. last_call is copied
  // right after the read, so it describes the first call.
  p.AcceptAuth();
  uint32_t serial = p.ReadCall();
  *first_call = p.last_call;
  // The reply names the serial of the call it answers, which is how a D-Bus caller matches the
  // two.
  p.Send(BuildReply(false, 1, serial, "a(ssssssouso)", BuildUnitsBody(false, {"a.service"})));
}

TEST(RootFallback, ListsThroughThePrivateSocket) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("for a private /run"));
  // Declared before the peer, so it is destroyed after the peer whose callback writes to it.
  std::string first_call;
  ScriptedPeer peer([&](PeerSide& p) { PrivateSocketManager(p, &first_call); });
  TempDir dir;
  RunOptions options;
  // Makes the peer's socket appear at systemd's path inside the command's own /run, while the
  // configured bus address leads nowhere.
  options.private_run = {{peer.path(), "/run/systemd/private"}};
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  RunResult r =
      RunProcess({ValmondBinary(), "--units=a.service", "--state-file", dir / "s.json"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // Status 0 alone proves little, since a run that fails to list also exits with 0. The log and
  // the stored counter show that the listing arrived.
  EXPECT_EQ(r.err.find("failed to list"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileOr(dir / "s.json", ""), "{\"units\":{\"a.service\":0}}\n");
  EXPECT_NE(first_call.find("ListUnits"), std::string::npos);  // no Hello first
}

// The same setup as the test above except for the uid: a working private socket is there, yet the
// error has to be the configured bus's.
TEST(RootFallback, NotForOtherUsers) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("for a private /run and to switch users"));
  std::string first_call;
  ScriptedPeer peer([&](PeerSide& p) { PrivateSocketManager(p, &first_call); });
  TempDir dir;
  RunOptions options;
  options.private_run = {{peer.path(), "/run/systemd/private"}};
  options.uid = kNobody;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  RunResult r =
      RunProcess({ValmondBinary(), "--units=a.service", "--state-file", dir / "s.json"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("dial unix /nonexistent/bus: connect: no such file or directory"),
            std::string::npos)
      << r.err;
  // Still empty because the peer never got as far as reading a call.
  EXPECT_EQ(first_call, "");
}

// The peer stalls for 600 ms, three times the call timeout of 200 ms. If the timeout also covered
// connecting and authenticating, the run would give up before its first call and store no counter.
TEST(SlowConnect, DoesNotCountAgainstTheCallTimeout) {
  ScriptedPeer peer([](PeerSide& p) {
    std::this_thread::sleep_for(600ms);  // a slow start of the authentication
    p.AcceptAuth();
    uint32_t hello = p.ReadCall();
    // On a bus, unlike on the private socket, Hello comes first and is answered with the
    // connection's unique name; only then does the listing follow. Each reply uses the serial of
    // its own call.
    p.Send(BuildReply(false, 1, hello, "s", Bytes(false).Str(":1.42").str()));
    uint32_t list = p.ReadCall();
    p.Send(BuildReply(false, 2, list, "a(ssssssouso)", BuildUnitsBody(false, {"a.service"})));
  });
  TempDir dir;
  RunResult r =
      RunPlain({"--units=a.service", "--dbus-call-timeout=200ms", "--state-file", dir / "s.json"},
               {"DBUS_SYSTEM_BUS_ADDRESS=" + peer.address()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The check that matters here: the counter is stored only if the listing came through, whatever
  // the exit status says.
  EXPECT_EQ(ReadFileOr(dir / "s.json", ""), "{\"units\":{\"a.service\":0}}\n");
}

}  // namespace
}  // namespace valmond::e2e
