#include "tests/support/bus_fixture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace valmond::e2e {
namespace {

using namespace std::chrono_literals;

struct Shared {
  TempDir dir;
  std::unique_ptr<Daemon> bus;
  std::unique_ptr<Daemon> manager;
};
Shared* shared = nullptr;

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ValmondBinary() {
  // A copy where any user may run it: the build tree may sit below a
  // directory that only its owner can enter, and some tests run as nobody.
  static const TempDir dir;  // removed at exit
  static const std::string path = [] {
    std::string copy = dir / "valmond";
    std::filesystem::copy_file(VALMOND_BINARY, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
  }();
  return path;
}
std::string FixturePath(const std::string& name) { return std::string(FIXTURES_DIR) + "/" + name; }

void BusTest::SetUpTestSuite() {
  ASSERT_EQ(access("/usr/bin/dbus-daemon", X_OK), 0) << "dbus-daemon is not installed";
  shared = new Shared;
  std::string socket = shared->dir / "bus";
  shared->bus = std::make_unique<Daemon>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + FixturePath("bus.conf"),
                               "--address=unix:path=" + socket, "--nofork", "--print-address"});
  ASSERT_TRUE(shared->bus->ReadLine(10s)) << "dbus-daemon did not start";
  SetListing({});
  shared->manager = std::make_unique<Daemon>(std::vector<std::string>{
      "/usr/bin/python3", FixturePath("fake_manager.py"), bus_address(), shared->dir / "control"});
  auto ready = shared->manager->ReadLine(20s);
  ASSERT_EQ(ready.value_or("<nothing>"), "ready") << "the stand-in manager did not start "
                                                     "(python3-dbus and python3-gi installed?)";
}

void BusTest::TearDownTestSuite() {
  delete shared;
  shared = nullptr;
}

void BusTest::SetUp() {
  dir_ = std::make_unique<TempDir>();
  SetListing({});
}

std::string BusTest::bus_address() { return "unix:path=" + (shared->dir / "bus"); }

void BusTest::SetControl(const std::string& json) {
  // Written whole and renamed, so the manager never reads half a file.
  std::string temp = shared->dir / "control.new";
  WriteFile(temp, json);
  rename(temp.c_str(), (shared->dir / "control").c_str());
}

void BusTest::SetListing(const std::vector<UnitEntry>& units, double delay) {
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
  if (options.env.empty()) options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "TZ=UTC0"};
  return RunProcess(argv, options);
}

std::vector<std::string> Records(const std::string& err) {
  std::vector<std::string> records;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    records.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return records;
}

}  // namespace valmond::e2e
