// For end-to-end tests: a private bus and a stand-in systemd manager on it
// (python3-dbus), shared by the tests of a process. The bus is dbus-daemon,
// or dbus-broker (the bus of Fedora, Arch Linux and RHEL) for tests that
// run over both. Tests set the manager's answer through its control file.
#ifndef VALMOND_TESTS_SUPPORT_BUS_FIXTURE_H_
#define VALMOND_TESTS_SUPPORT_BUS_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace valmond::e2e {

// One entry of the manager's listing: name and active state.
using UnitEntry = std::pair<std::string, std::string>;

enum class BusKind { kDbusDaemon, kDbusBroker };

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { UseBus(BusKind::kDbusDaemon); }

  // Starts the bus of `kind` and its manager (once per process: they stay
  // up for the rest of it) and makes
  // it the one the calls below use; a fresh directory for the test. Skips,
  // or fails where every test is required, when `kind` cannot run here.
  void UseBus(BusKind kind);

  // What the manager answers from now on.
  static void SetListing(const std::vector<UnitEntry>& units, double delay = 0);
  static void SetControl(const std::string& json);

  // Runs valmond with `args` against the test bus.
  static RunResult Valmond(const std::vector<std::string>& args, RunOptions options = {});

  static const std::string& bus_address();
  std::string state_path() const { return *dir_ / "state.json"; }
  std::string State() const { return ReadFileOr(state_path(), "<missing>"); }

  std::unique_ptr<TempDir> dir_;
};

// For tables that run over both bus implementations.
class BothBusesTest : public BusTest, public ::testing::WithParamInterface<BusKind> {
 protected:
  void SetUp() override { UseBus(GetParam()); }
};
std::string BusName(const ::testing::TestParamInfo<BusKind>& info);
#define VALMOND_ON_BOTH_BUSES(Suite)     \
  INSTANTIATE_TEST_SUITE_P(Buses, Suite, \
                           ::testing::Values(BusKind::kDbusDaemon, BusKind::kDbusBroker), BusName)

// The log records of a run's standard error without their time stamps.
std::vector<std::string> Records(const std::string& err);

// The valmond binary under test, copied where every user may run it.
std::string ValmondBinary();
// The check_valmond and valmond-textfile binaries, likewise.
std::string CheckValmond();
std::string ValmondTextfile();
std::string FixturePath(const std::string& name);

}  // namespace valmond::e2e

#endif  // VALMOND_TESTS_SUPPORT_BUS_FIXTURE_H_
