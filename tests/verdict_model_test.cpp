// The engines' verdict as a model: each layout an operator may set the
// plugin up in, by each sequence of events a unit and its state file go
// through, running the real check_valmond and valmond-textfile (and
// valmond, where its timer shares the file). After every check, what they
// report is held against one statement written here on its own: a unit that
// is not active and not below its threshold is never OK, and never absent
// from the exporter's problem series; a check that could not look is never
// OK either, and the exporter keeps the last verdict it had.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/bus_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kAgent = 65534;
constexpr int64_t kThreshold = 2;

// Where the state file is and who checks it. `by_hand` checks are root's.
struct Layout {
  const char* name;
  std::function<void(const std::string& top)> lay;  // in a root directory, mode 0755
  const char* state;                                // the state file, below it
  uid_t agent;                                      // whose checks they are
};

void Own(const std::string& path, uid_t owner, mode_t mode) {
  EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeDir(const std::string& path, uid_t owner, mode_t mode) {
  std::filesystem::create_directories(path);
  Own(path, owner, mode);
}

const Layout kLayouts[] = {
    {"default_under_run", [](const std::string& top) { MakeDir(top + "/run", kRoot, 0755); },
     "run/tarnwell/valmond-state.json", kRoot},
    {"agents_own_directory", [](const std::string& top) { MakeDir(top + "/agent", kAgent, 0700); },
     "agent/s.json", kAgent},
    {"in_place",
     [](const std::string& top) {
       MakeDir(top + "/lib", kRoot, 0755);
       WriteFile(top + "/lib/s.json", "");
       Own(top + "/lib/s.json", kAgent, 0644);
     },
     "lib/s.json", kAgent},
    {"tmp", [](const std::string& top) { MakeDir(top + "/tmp", kRoot, 01777); }, "tmp/x.json",
     kAgent},
};

enum class Runner { kPlugin, kExporter, kValmond, kPluginByRoot };

// What happens around one run.
enum class Event {
  kNone,
  kListingFails,  // systemd cannot be asked
  kStoreLost,     // killed before its rename: the file keeps the old counters
  kStoreFails,    // its state file cannot be read or written
  kNoUnitNamed,
};

struct Step {
  const char* unit_state;  // nullptr: systemd lists no such unit
  Runner runner = Runner::kPlugin;
  Event event = Event::kNone;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"declared_by_this_check", {{"active"}, {"failed"}, {"failed"}, {"failed"}, {"inactive"}}},
    {"declared_by_valmonds_timer",
     {{"active"},
      {"failed", Runner::kValmond},
      {"failed", Runner::kValmond},
      {"failed"},
      {"failed", Runner::kExporter}}},
    {"declared_by_the_exporter",
     {{"active", Runner::kExporter},
      {"failed", Runner::kExporter},
      {"failed", Runner::kExporter},
      {"failed"}}},
    {"killed_before_the_rename",
     {{"active"},
      {"failed"},
      {"failed", Runner::kPlugin, Event::kStoreLost},
      {"failed"},
      {"failed"}}},
    {"killed_in_the_exporter",
     {{"active"},
      {"failed"},
      {"failed", Runner::kExporter, Event::kStoreLost},
      {"failed", Runner::kExporter}}},
    {"store_fails",
     {{"active"},
      {"failed", Runner::kPlugin, Event::kStoreFails},
      {"failed", Runner::kExporter, Event::kStoreFails},
      {"failed"}}},
    {"listing_fails",
     {{"active"},
      {"failed"},
      {"failed"},
      {"failed", Runner::kPlugin, Event::kListingFails},
      {"failed", Runner::kExporter},
      {"failed", Runner::kExporter, Event::kListingFails}}},
    {"root_checks_by_hand",
     {{"active"},
      {"failed", Runner::kPluginByRoot},
      {"failed"},
      {"failed", Runner::kPluginByRoot},
      {"failed"}}},
    {"dead_from_the_start", {{"failed"}, {"failed", Runner::kExporter}, {"failed"}}},
    {"misspelt", {{nullptr}, {nullptr, Runner::kExporter}, {nullptr}}},
    {"no_unit_named",
     {{"failed", Runner::kPlugin, Event::kNoUnitNamed},
      {"failed", Runner::kExporter, Event::kNoUnitNamed}}},
};

struct ModelCase {
  const Layout* layout;
  const Sequence* sequence;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.layout->name << "/" << c.sequence->name;
}

std::vector<ModelCase> AllCases() {
  std::vector<ModelCase> cases;
  for (const Layout& layout : kLayouts) {
    for (const Sequence& sequence : kSequences) cases.push_back({&layout, &sequence});
  }
  return cases;
}

// The counter the state file holds for the unit; nullopt for none.
std::optional<int64_t> StoredCounter(const std::string& path) {
  std::smatch m;
  std::string text = ReadFileOr(path, "");
  static const std::regex kCounter("\"a\\.service\":(-?[0-9]+)");
  if (!std::regex_search(text, m, kCounter)) return std::nullopt;
  return std::stoll(m[1]);
}

// The statement: not active, and not seen active and failing fewer than
// the threshold's times since.
bool IsProblem(const char* unit_state, std::optional<int64_t> counter) {
  bool active = unit_state != nullptr && std::string(unit_state) == "active";
  bool below = counter && *counter >= 1 && *counter < kThreshold;
  return !active && !below;
}

class VerdictModelTest : public BusTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    VALMOND_NEEDS(::valmond::testing::MissingRoot("to check as an agent's user and as root"));
    top_ = dir_->path() + "/top";
    MakeDir(top_, kRoot, 0755);
    MakeDir(top_ + "/textfiles", kRoot, 0755);  // each runner's own below
    MakeDir(top_ + "/textfiles/" + std::to_string(kRoot), kRoot, 0755);
    MakeDir(top_ + "/textfiles/" + std::to_string(kAgent), kAgent, 0755);
    WriteFile(top_ + "/blocked", "");  // a file where a directory should be
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
  }

  RunResult Run(const Step& step, uid_t user, const std::string& state) {
    std::vector<std::string> argv;
    std::string units = step.event == Event::kNoUnitNamed ? "--units=" : "--units=a.service";
    switch (step.runner) {
      case Runner::kPlugin:
      case Runner::kPluginByRoot:
        argv = {CheckValmond()};
        break;
      case Runner::kExporter:
        argv = {ValmondTextfile(), prom_dir(user)};
        break;
      case Runner::kValmond:
        argv = {ValmondBinary()};
        break;
    }
    argv.insert(argv.end(), {units, "--failure-threshold=2", "--state-file=" + state});
    if (step.event == Event::kListingFails) argv.push_back("--dbus-call-timeout=0");
    RunOptions options;
    options.uid = user;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
    return RunProcess(argv, options);
  }

  std::string prom_dir(uid_t user) const { return top_ + "/textfiles/" + std::to_string(user); }

  // The exporter's valmond_unit_problem for a.service: "0", "1" or "" for
  // none.
  std::string ExportedProblem(uid_t user) const {
    std::smatch m;
    std::string text = ReadFileOr(prom_dir(user) + "/valmond.prom", "");
    static const std::regex kProblem("\nvalmond_unit_problem\\{unit=\"a\\.service\"\\} ([01])\n");
    return std::regex_search(text, m, kProblem) ? std::string(m[1]) : "";
  }

  std::string top_;
};

TEST_P(VerdictModelTest, NoDeadUnitIsEverHealthy) {
  const Layout& layout = *GetParam().layout;
  layout.lay(top_);
  const std::string state = top_ + "/" + layout.state;
  std::optional<bool> last_problem;  // the last verdict a check that looked had
  int n = 0;
  for (const Step& step : GetParam().sequence->steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    std::vector<UnitEntry> listing;
    if (step.unit_state != nullptr) listing.push_back({"a.service", step.unit_state});
    SetListing(listing);
    uid_t user = step.runner == Runner::kPluginByRoot ? kRoot : layout.agent;
    std::string path = step.event == Event::kStoreFails ? top_ + "/blocked/s.json" : state;
    std::string before = ReadFileOr(state, "");
    RunResult r = Run(step, user, path);
    std::optional<int64_t> counter = StoredCounter(path);
    if (step.event == Event::kStoreLost && std::filesystem::exists(state)) {
      WriteFile(state, before);  // in place: owner and mode stay
    }
    bool looked = step.event != Event::kListingFails && step.event != Event::kNoUnitNamed;
    bool problem = IsProblem(step.unit_state, counter);
    std::string said = r.out + r.err;
    switch (step.runner) {
      case Runner::kPlugin:
      case Runner::kPluginByRoot:
        if (!looked) {
          EXPECT_EQ(r.status, 3) << said;
        } else if (problem) {
          EXPECT_EQ(r.status, 2) << said;
        }
        break;
      case Runner::kExporter:
        if (step.event == Event::kNoUnitNamed) {
          EXPECT_EQ(r.status, 2) << said;
          EXPECT_EQ(ExportedProblem(user), "") << said;
        } else if (!looked) {
          EXPECT_EQ(ExportedProblem(user), last_problem ? (*last_problem ? "1" : "0") : "") << said;
        } else {
          EXPECT_EQ(ExportedProblem(user), problem ? "1" : "0") << said;
        }
        break;
      case Runner::kValmond:
        break;
    }
    if (looked) last_problem = problem;
  }
}

INSTANTIATE_TEST_SUITE_P(LayoutsByEvents, VerdictModelTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           return std::string(info.param.layout->name) + "_" +
                                  info.param.sequence->name;
                         });

}  // namespace
}  // namespace valmond::e2e
