#include "tests/support/bus_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

using namespace std::chrono_literals;

// One bus with its stand-in manager, kept for the rest of the process.
struct Shared {
  // Declared first and so destroyed last, after the processes that use the files in it.
  TempDir dir;
  std::string address;
  std::unique_ptr<Daemon> daemon;  // dbus-daemon
  std::string broker_dir;          // dbus-broker's instance, stopped by its script
  std::unique_ptr<Daemon> manager;

  // The manager goes before the bus it is connected to. dbus-broker has no Daemon object here, so
  // its script has to stop it.
  ~Shared() {
    manager.reset();
    daemon.reset();
    if (!broker_dir.empty()) StopBroker(broker_dir);
  }
  // Static and built from the directory alone, so that the same command can also be registered to
  // run at the process's end.
  static std::string StopBrokerCommand(const std::string& broker_dir) {
    return "DBB_DIR=" + ShellQuoted(broker_dir) + " /bin/bash " +
           ShellQuoted(FixturePath("dbus-broker.sh")) + " stop";
  }
  static void StopBroker(const std::string& broker_dir) {
    RunProcess({"/bin/sh", "-c", StopBrokerCommand(broker_dir)}, {});
  }
};
std::map<BusKind, std::unique_ptr<Shared>> buses;
// Points into `buses` without owning anything.
Shared* current = nullptr;

// Escapes quotes and backslashes: a"b becomes "a\"b".
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Starts dbus-daemon with the tests' policy; "" or why it did not start.
std::string StartDaemon(Shared* bus) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed";
  std::string socket = bus->dir / "bus";
  bus->daemon = std::make_unique<Daemon>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + FixturePath("bus.conf"),
                               "--address=unix:path=" + socket, "--nofork", "--print-address"});
  // The daemon prints its address once it is listening, so waiting for that line keeps clients
  // from connecting too early.
  if (!bus->daemon->ReadLine(10s)) return "dbus-daemon did not start";
  bus->address = "unix:path=" + socket;
  return "";
}

// Starts a contained dbus-broker; "" or why it did not start.
std::string StartBroker(Shared* bus) {
  RunOptions options;
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + bus->dir.path()};
  RunResult r = RunProcess({"/bin/bash", FixturePath("dbus-broker.sh"), "start"}, options);
  std::istringstream exports(r.out);
  for (std::string line; std::getline(exports, line);) {
    // 15 and 31 are the lengths of the two prefixes, '=' included.
    if (line.starts_with("export DBB_DIR=")) bus->broker_dir = line.substr(15);
    if (line.starts_with("export DBUS_SYSTEM_BUS_ADDRESS=")) bus->address = line.substr(31);
  }
  // Registered before the status is looked at, so that an instance which started only halfway is
  // stopped too.
  if (!bus->broker_dir.empty()) OnProcessEnd(Shared::StopBrokerCommand(bus->broker_dir));
  if (r.status != 0 || bus->address.empty()) return "dbus-broker did not start: " + r.err;
  return "";
}

// "" where a bus of `kind` can run here, else what is missing.
std::string MissingFor(BusKind kind) {
  // A missing dbus-daemon is not a reason to skip: StartDaemon() reports it, and the test fails.
  if (kind == BusKind::kDbusDaemon) return "";
  if (access("/usr/bin/dbus-broker-launch", X_OK) != 0) return "needs dbus-broker installed";
  return ::valmond::testing::MissingMount("to contain dbus-broker in a mount namespace");
}

}  // namespace

std::string BusName(const ::testing::TestParamInfo<BusKind>& info) {
  return info.param == BusKind::kDbusDaemon ? "dbus_daemon" : "dbus_broker";
}

namespace {

// A copy of `binary` where any user may run it: the build tree may sit below
// a directory that only its owner can enter, and some tests run as nobody.
std::string RunnableCopy(const std::string& binary, const std::string& name) {
  static const TempDir dir;  // removed at exit
  std::string copy = dir / name;
  // copy_file() throws if the target exists. The callers below keep the path in a function-local
  // static, so each binary is copied once per process.
  std::filesystem::copy_file(binary, copy);
  using std::filesystem::perms;
  std::filesystem::permissions(copy, perms::owner_all | perms::group_read | perms::group_exec |
                                         perms::others_read | perms::others_exec);
  return copy;
}

}  // namespace

std::string ValmondBinary() {
  static const std::string path = RunnableCopy(VALMOND_BINARY, "valmond");
  return path;
}

std::string CheckValmond() {
  static const std::string path = RunnableCopy(CHECK_VALMOND_BINARY, "check_valmond");
  return path;
}

std::string ValmondTextfile() {
  static const std::string path = RunnableCopy(VALMOND_TEXTFILE_BINARY, "valmond-textfile");
  return path;
}

std::string FixturePath(const std::string& name) { return std::string(FIXTURES_DIR) + "/" + name; }

void BusTest::UseBus(BusKind kind) {
  VALMOND_NEEDS(MissingFor(kind));
  // A reference to the map's own entry, so the reset() below empties that entry and the next test
  // of this kind tries again.
  std::unique_ptr<Shared>& bus = buses[kind];
  if (!bus) {
    bus = std::make_unique<Shared>();
    std::string failed =
        kind == BusKind::kDbusDaemon ? StartDaemon(bus.get()) : StartBroker(bus.get());
    if (failed.empty()) {
      // SetListing() writes through `current`, and the control file should be there before the
      // manager starts.
      current = bus.get();
      SetListing({});
      bus->manager = std::make_unique<Daemon>(std::vector<std::string>{
          "/usr/bin/python3", FixturePath("fake_manager.py"), bus->address, bus->dir / "control"});
      // Running out of time and printing another line both count as a failed start.
      if (bus->manager->ReadLine(20s).value_or("") != "ready") {
        failed = "the stand-in manager did not start (python3-dbus and python3-gi installed?)";
      }
    }
    if (!failed.empty()) {
      bus.reset();
      FAIL() << failed;
    }
  }
  current = bus.get();
  dir_ = std::make_unique<TempDir>();
  // Clears what the previous test left in the shared manager's control file.
  SetListing({});
}

const std::string& BusTest::bus_address() { return current->address; }

void BusTest::SetControl(const std::string& json) {
  // Written whole and renamed, so the manager never reads half a file.
  std::string temp = current->dir / "control.new";
  WriteFile(temp, json);
  // Both names are in one directory, so the rename replaces the old file in a single step.
  rename(temp.c_str(), (current->dir / "control").c_str());
}

void BusTest::SetListing(const std::vector<UnitEntry>& units, double delay) {
  // {{"a", "failed"}} with delay 0 gives {"delay": 0.000000, "units": [["a","failed"]]}.
  std::string json = "{\"delay\": " + std::to_string(delay) + ", \"units\": [";
  for (size_t i = 0; i < units.size(); i++) {
    if (i) json += ",";
    json += "[" + JsonString(units[i].first) + "," + JsonString(units[i].second) + "]";
  }
  SetControl(json + "]}");
}

RunResult BusTest::Valmond(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv{ValmondBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only an empty environment is filled in; a caller that sets its own must include the bus
  // address.
  if (options.env.empty()) options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "TZ=UTC0"};
  return RunProcess(argv, options);
}

std::vector<std::string> Records(const std::string& err) {
  std::vector<std::string> records;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Cuts each line after its first space, which drops the part that changes from run to run. A
    // line without a space stays whole, and empty input gives no records.
    size_t space = line.find(' ');
    records.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return records;
}

}  // namespace valmond::e2e
