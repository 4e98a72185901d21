// The integrations, end to end against the stand-in manager and the real
// engines Debian packages: the monitoring plugin check_valmond (also through
// monitoring-plugins' negate and node-problem-detector's wrapper) and the
// node_exporter textfile wrapper (scraped from a real
// prometheus-node-exporter).
#include <gtest/gtest.h>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bus_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/plugin_cases.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

using namespace std::chrono_literals;

VALMOND_PRINT_CASE_AS(PluginCase, name)

RunResult RunWrapper(const std::vector<std::string>& argv, const std::string& bus) {
  RunOptions options;
  options.env = {"VALMOND=" + ValmondBinary(), "CHECK_VALMOND=" + CheckValmond(),
                 "DBUS_SYSTEM_BUS_ADDRESS=" + bus, "TZ=UTC0", "PATH=/usr/bin:/bin"};
  return RunProcess(argv, options);
}

class PluginTest : public BusTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PluginTest, ReportsTheOutcome) {
  WriteFile(*dir_ / "file", "");
  const PluginCase c = PluginCases(state_path(), dir_->path())[GetParam()];
  if (c.old_state) WriteFile(state_path(), *c.old_state);
  SetListing({{"a.service", c.unit_state}});
  std::vector<std::string> argv{CheckValmond(), "--units=a.service"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunWrapper(argv, bus_address());
  EXPECT_EQ(r.out, c.line);
  EXPECT_EQ(r.status, c.status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PluginTest,
                         ::testing::Range(size_t{0}, PluginCases("", "").size()),
                         [](const auto& info) {
                           return std::string(PluginCases("", "")[info.param].name);
                         });

// node-problem-detector's wrapper keeps the plugin's line without its
// performance data and maps its status: OK to 0, CRITICAL to a problem (1),
// WARNING and UNKNOWN to unknown (3), never to OK.
TEST_P(PluginTest, NodeProblemDetectorMapsTheStatus) {
  WriteFile(*dir_ / "file", "");
  const PluginCase c = PluginCases(state_path(), dir_->path())[GetParam()];
  if (c.old_state) WriteFile(state_path(), *c.old_state);
  SetListing({{"a.service", c.unit_state}});
  std::vector<std::string> argv{
      std::string(VALMOND_SOURCE_DIR) + "/contrib/node-problem-detector/check_valmond_npd",
      "--units=a.service"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunWrapper(argv, bus_address());
  EXPECT_EQ(r.out, c.line.substr(0, c.line.find(" | ")) + (c.line.contains(" | ") ? "\n" : ""));
  EXPECT_EQ(r.status, c.status == 0 ? 0 : c.status == 2 ? 1 : 3) << r.err;
}

// -t bounds the whole check: it ends with UNKNOWN and why, and leaves the
// state file as it was.
TEST_F(PluginTest, TimeoutEndsTheCheckWithUnknown) {
  SetControl(R"({"units": [], "delay": 10})");
  WriteFile(state_path(), "{\"units\":{\"a.service\":0}}\n");
  auto start = std::chrono::steady_clock::now();
  RunResult r =
      RunWrapper({CheckValmond(), "-t", "1", "--units=a.service", "--state-file=" + state_path()},
                 bus_address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.out, "VALMOND UNKNOWN - no answer within the plugin's timeout of 1 s\n");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFileOr(state_path(), ""), "{\"units\":{\"a.service\":0}}\n");
}

// An engine may start the plugin with SIGALRM blocked or ignored, both
// inherited across exec: -t holds all the same.
struct InheritedAlarmCase {
  const char* name;
  const char* python;  // done before the exec
};
VALMOND_PRINT_CASE_AS(InheritedAlarmCase, name)

class InheritedAlarmTest : public BusTest,
                           public ::testing::WithParamInterface<InheritedAlarmCase> {};

TEST_P(InheritedAlarmTest, TimeoutStillEndsTheCheck) {
  SetControl(R"({"units": [], "delay": 10})");
  auto start = std::chrono::steady_clock::now();
  RunResult r =
      RunWrapper({"/usr/bin/python3", "-c",
                  std::string("import os, signal, sys\n") + GetParam().python +
                      "\nos.execv(sys.argv[1], sys.argv[1:])",
                  CheckValmond(), "--units=a.service", "-t", "1", "--state-file=" + state_path()},
                 bus_address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.out, "VALMOND UNKNOWN - no answer within the plugin's timeout of 1 s\n");
  EXPECT_EQ(r.status, 3) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Inherited, InheritedAlarmTest,
    ::testing::Values(
        InheritedAlarmCase{"blocked", "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})"},
        InheritedAlarmCase{"ignored", "signal.signal(signal.SIGALRM, signal.SIG_IGN)"},
        InheritedAlarmCase{"both",
                           "signal.signal(signal.SIGALRM, signal.SIG_IGN)\n"
                           "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})"}),
    VALMOND_CASE_NAMES(name));

// A check that names no unit checks nothing: UNKNOWN, never OK, and the
// state file is not touched. So are -V and -h, which probe nothing.
struct NothingToCheckCase {
  const char* name;
  std::vector<std::string> args;
  std::string line;  // its start
};
VALMOND_PRINT_CASE_AS(NothingToCheckCase, name)

class NothingToCheckTest : public BusTest,
                           public ::testing::WithParamInterface<NothingToCheckCase> {};

TEST_P(NothingToCheckTest, IsUnknownAndProbesNothing) {
  SetListing({{"a.service", "failed"}});
  std::vector<std::string> argv{CheckValmond(), "--state-file=" + state_path()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  RunResult r = RunWrapper(argv, bus_address());
  EXPECT_TRUE(r.out.starts_with(GetParam().line)) << r.out;
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

const std::string kNoUnit = "VALMOND UNKNOWN - nothing checked: no unit named";

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToCheckTest,
    ::testing::Values(
        NothingToCheckCase{"no_units_option", {}, kNoUnit},
        NothingToCheckCase{"empty_units", {"--units="}, kNoUnit},
        NothingToCheckCase{"unit_without_the_option",
                           {"a.service"},
                           "VALMOND UNKNOWN - options rejected: unexpected argument \"a.service\""},
        NothingToCheckCase{
            "version", {"--units=a.service", "-V"}, "check_valmond " VALMOND_VERSION "\n"},
        NothingToCheckCase{"help", {"--units=a.service", "--help"}, "Usage: check_valmond"}),
    VALMOND_CASE_NAMES(name));

// -t outside 1 to 2^31 - 1, or not a number, is UNKNOWN with the reason,
// and nothing is probed.
struct TimeoutValueCase {
  const char* name;
  std::vector<std::string> args;
  std::string shown;  // the value as the line quotes it
};
VALMOND_PRINT_CASE_AS(TimeoutValueCase, name)

class TimeoutValueTest : public ::testing::TestWithParam<TimeoutValueCase> {};

TEST_P(TimeoutValueTest, RefusedBeforeAnythingIsProbed) {
  std::vector<std::string> argv{CheckValmond()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  // Where it probed, it would say what the bus did.
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
  RunResult r = RunProcess(argv, options);
  EXPECT_EQ(r.out,
            "VALMOND UNKNOWN - -t needs a whole number of seconds from 1 to 2147483647, not \"" +
                GetParam().shown + "\"\n");
  EXPECT_EQ(r.status, 3) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimeoutValueTest,
    ::testing::Values(
        TimeoutValueCase{"missing", {"-t"}, ""}, TimeoutValueCase{"empty", {"--timeout="}, ""},
        TimeoutValueCase{"zero", {"-t", "0"}, "0"}, TimeoutValueCase{"zeros", {"-t00"}, "00"},
        TimeoutValueCase{"negative", {"-t", "-1"}, "-1"},
        TimeoutValueCase{"fraction", {"-t", "1.5"}, "1.5"},
        TimeoutValueCase{"word", {"-t", "x", "--units=a"}, "x"},
        TimeoutValueCase{"two_to_the_31", {"-t", "2147483648"}, "2147483648"},
        TimeoutValueCase{"huge", {"--timeout=99999999999999999999"}, "99999999999999999999"}),
    VALMOND_CASE_NAMES(name));

// Under a PID 1 that reaps nothing but its own child (as
// node-problem-detector in its container), nothing is left behind, after
// fast checks and after a timeout alike.
TEST_F(PluginTest, LeavesNoProcessUnderANonReapingInit) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("for a PID namespace of its own"));
  const std::string script = R"(
import os, subprocess, sys, time
for argv in ([sys.argv[1], "--no-such-option"], sys.argv[1:]):
    subprocess.run(argv, stdout=subprocess.DEVNULL)  # reaps only the plugin
time.sleep(0.5)
left = [p for p in os.listdir("/proc") if p.isdigit() and p != "1"]
print(" ".join(open(f"/proc/{p}/stat").read().split()[1] for p in left))
)";
  SetControl(R"({"units": [], "delay": 3})");
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  // The first check ends at once (an option it rejects); the second
  // runs into its one-second timeout.
  RunResult r = RunProcess(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/python3", "-c", script,
       CheckValmond(), "-t", "1", "--units=a.service", "--state-file=" + state_path()},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n") << "left behind: " << r.out;
}

// monitoring-plugins' negate runs it as it runs any plugin: it swaps OK and
// CRITICAL and keeps the line.
TEST_F(PluginTest, BehavesAsAPluginUnderNegate) {
  const char* negate = "/usr/lib/nagios/plugins/negate";
  VALMOND_NEEDS(access(negate, X_OK) == 0 ? "" : "needs monitoring-plugins-basic (negate)");
  WriteFile(state_path(), "{\"units\":{\"a.service\":0}}\n");
  SetListing({{"a.service", "failed"}});
  std::vector<std::string> check{negate, CheckValmond(), "--units=a.service",
                                 "--failure-threshold=1", "--state-file=" + state_path()};
  RunResult r = RunWrapper(check, bus_address());
  EXPECT_EQ(r.out, "VALMOND CRITICAL - declared failed: a.service | 'a.service'=-1;;1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  SetListing({{"a.service", "active"}});
  r = RunWrapper(check, bus_address());
  EXPECT_EQ(r.out, "VALMOND OK - no unit declared failed | 'a.service'=0;;1\n");
  EXPECT_EQ(r.status, 2);
}

// Engines judge a check by its state: from the declaration until the unit
// is active again, every check is CRITICAL for it, and the text tells a new
// declaration from a unit that is still down. Then OK, and a new run of
// failures is declared anew.
TEST_F(PluginTest, CriticalFromTheDeclarationUntilTheUnitIsActive) {
  struct Step {
    const char* a;  // a.service's state
    const char* b;
    int status;
    std::string line;
  };
  const Step steps[] = {
      {"active", "active", 0,
       "VALMOND OK - no unit declared failed | 'a.service'=0;;2 "
       "'b.service'=0;;2\n"},
      {"failed", "active", 0,
       "VALMOND OK - no unit declared failed - failing below the "
       "threshold: a.service | 'a.service'=1;;2 'b.service'=0;;2\n"},
      {"failed", "active", 2,
       "VALMOND CRITICAL - declared failed: a.service | "
       "'a.service'=-1;;2 'b.service'=0;;2\n"},
      {"failed", "failed", 2,
       "VALMOND CRITICAL - not active: a.service (failed) - failing below the threshold: "
       "b.service | 'a.service'=-1;;2 'b.service'=1;;2\n"},
      {"inactive", "failed", 2,
       "VALMOND CRITICAL - declared failed: b.service - not active: a.service (inactive) | "
       "'a.service'=-1;;2 'b.service'=-1;;2\n"},
      {"active", "failed", 2,
       "VALMOND CRITICAL - not active: b.service (failed) | 'a.service'=0;;2 "
       "'b.service'=-1;;2\n"},
  };
  // All active again: the same three checks declare a.service anew.
  std::vector<Step> checks(std::begin(steps), std::end(steps));
  checks.insert(checks.end(), std::begin(steps), std::begin(steps) + 3);
  int n = 0;
  for (const Step& step : checks) {
    SCOPED_TRACE("check " + std::to_string(++n));
    SetListing({{"a.service", step.a}, {"b.service", step.b}});
    RunResult r = RunWrapper({CheckValmond(), "--units=a.service,b.service",
                              "--failure-threshold=2", "--state-file=" + state_path()},
                             bus_address());
    EXPECT_EQ(r.out, step.line);
    EXPECT_EQ(r.status, step.status) << r.err;
  }
  // valmond's own counters, as valmond keeps them.
  EXPECT_EQ(ReadFileOr(state_path(), ""), "{\"units\":{\"a.service\":-1,\"b.service\":0}}\n");
}

// A real node_exporter with its textfile collector on the wrapper's
// directory, on a loopback port.
class PrometheusTest : public BusTest {
 protected:
  static constexpr const char* kExporter = "/usr/bin/prometheus-node-exporter";

  // The exporter's /metrics, once it answers.
  std::string Scrape(const std::string& address) {
    std::string fetch =
        "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen("
        "'http://" +
        address + "/metrics', timeout=2).read().decode())";
    for (int i = 0; i < 100; i++) {
      RunResult r = RunProcess({"/usr/bin/python3", "-c", fetch}, {});
      if (r.status == 0) return r.out;
      std::this_thread::sleep_for(100ms);
    }
    return "<no answer>";
  }
};

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(PrometheusTest, MetricsReachTheTextfileCollector) {
  VALMOND_NEEDS(access(kExporter, X_OK) == 0 ? "" : "needs prometheus-node-exporter");
  std::string textfiles = *dir_ / "textfile";
  std::filesystem::create_directory(textfiles);
  std::string wrapper = ValmondTextfile();
  WriteFile(state_path(), "{\"units\":{\"a.service\":0,\"old.service\":5}}\n");
  SetListing({{"a.service", "failed"}, {"b.service", "active"}});
  RunResult r = RunWrapper({wrapper, textfiles, "--units", "a.service,b.service,\"c,d\"",
                            "--state-file=" + state_path()},
                           bus_address());
  EXPECT_EQ(r.status, 0) << r.err;

  std::string address = "127.0.0.1:" + std::to_string(20000 + getpid() % 20000);
  Daemon exporter({kExporter, "--web.listen-address=" + address, "--collector.disable-defaults",
                   "--collector.textfile", "--collector.textfile.directory=" + textfiles});
  std::string metrics = Scrape(address);
  for (const char* line :
       {"valmond_unit_consecutive_failures{unit=\"a.service\"} 1",
        "valmond_unit_consecutive_failures{unit=\"b.service\"} 0",
        "valmond_unit_consecutive_failures{unit=\"c,d\"} -1",
        "valmond_unit_problem{unit=\"a.service\"} 0", "valmond_unit_problem{unit=\"b.service\"} 0",
        "valmond_unit_problem{unit=\"c,d\"} 1", "valmond_unit_declared_failed{unit=\"c,d\"} 1",
        "valmond_units_listed 1", "valmond_exit_status 0", "node_textfile_scrape_error 0"}) {
    EXPECT_TRUE(HasLine(metrics, line)) << line << " missing from:\n" << metrics;
  }
  EXPECT_EQ(metrics.find("old.service"), std::string::npos) << "only probed units";

  // A run that lists nothing says so, and keeps the verdicts the last run
  // stored (a failure to look is never a recovery); the file is replaced,
  // never cut.
  r = RunWrapper({wrapper, textfiles, "--units", "a.service,\"c,d\"", "--dbus-call-timeout=0",
                  "--state-file=" + state_path()},
                 bus_address());
  EXPECT_EQ(r.status, 3) << r.err;
  metrics = Scrape(address);
  for (const char* line :
       {"valmond_units_listed 0", "node_textfile_scrape_error 0",
        "valmond_unit_consecutive_failures{unit=\"a.service\"} 1",
        "valmond_unit_problem{unit=\"a.service\"} 0", "valmond_unit_problem{unit=\"c,d\"} 1"}) {
    EXPECT_TRUE(HasLine(metrics, line)) << line << " missing from:\n" << metrics;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(textfiles),
                          std::filesystem::directory_iterator()),
            1);
}

// Each outcome has an exit status of its own.
struct TextfileCase {
  const char* name;
  std::vector<std::string> args;  // after the directory
  bool missing_directory;
  int status;
  const char* says;  // on standard error
};
VALMOND_PRINT_CASE_AS(TextfileCase, name)

class TextfileTest : public BusTest, public ::testing::WithParamInterface<TextfileCase> {};

TEST_P(TextfileTest, ExitsWithTheOutcome) {
  const TextfileCase& c = GetParam();
  std::string textfiles = *dir_ / "textfile";
  if (!c.missing_directory) std::filesystem::create_directory(textfiles);
  WriteFile(state_path(), "{\"units\":{\"a.service\":0}}\n");
  SetListing({{"a.service", "failed"}});
  std::vector<std::string> argv{ValmondTextfile(), textfiles, "--state-file=" + state_path()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "TZ=UTC0", "PATH=/usr/bin:/bin"};
  RunResult r = RunProcess(argv, options);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TextfileTest,
    ::testing::Values(
        TextfileCase{"listed", {"--units=a.service"}, false, 0, "still below the threshold"},
        TextfileCase{"declared",
                     {"--units=a.service", "--failure-threshold=1"},
                     false,
                     1,
                     "treat unit as failed"},
        TextfileCase{"options_rejected", {"--bogus"}, false, 2, "unknown flag: --bogus"},
        TextfileCase{"nothing_checked",
                     {"--units=a.service", "--dbus-call-timeout=0"},
                     false,
                     3,
                     "failed to list systemd units"},
        TextfileCase{"directory_missing", {"--units=a.service"}, true, 4, "cannot write"},
        TextfileCase{"state_file_not_stored",
                     {"--units=a.service", "--state-file=/proc/valmond/state.json"},
                     false,
                     6,
                     "failed to create intermediate directories for the state file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose counters could not be stored still exports this check's
// verdicts, and says the state file failed.
TEST_F(TextfileTest, AFailedStoreHidesNoVerdict) {
  std::string textfiles = *dir_ / "textfile";
  std::filesystem::create_directory(textfiles);
  SetListing({{"a.service", "active"}, {"b.service", "failed"}});
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  std::string wrapper = ValmondTextfile();
  std::string blocked = *dir_ / "blocked";
  WriteFile(blocked, "");  // a file where the state file's directory should be
  for (const auto& [state, stored] :
       {std::pair<std::string, bool>{blocked + "/s.json", false}, {state_path(), true}}) {
    RunResult r = RunProcess(
        {wrapper, textfiles, "--units=a.service,b.service", "--state-file=" + state}, options);
    EXPECT_EQ(r.status, stored ? 0 : 6) << r.err;
    std::string prom = ReadFileOr(textfiles + "/valmond.prom", "");
    EXPECT_TRUE(HasLine(prom, stored ? "valmond_state_file_ok 1" : "valmond_state_file_ok 0"))
        << prom;
    EXPECT_TRUE(HasLine(prom, "valmond_unit_consecutive_failures{unit=\"a.service\"} 0")) << prom;
    EXPECT_TRUE(HasLine(prom, "valmond_unit_problem{unit=\"a.service\"} 0")) << prom;
    EXPECT_TRUE(HasLine(prom, "valmond_unit_problem{unit=\"b.service\"} 1")) << prom;
  }
}

// valmond_unit_declared_failed is 1 from the declaration until the unit is
// active again, while valmond_exit_status is 1 for the declaring run only.
TEST_F(TextfileTest, DeclaredFailedHoldsUntilTheUnitIsActive) {
  std::string textfiles = *dir_ / "textfile";
  std::filesystem::create_directory(textfiles);
  WriteFile(state_path(), "{\"units\":{\"a.service\":0}}\n");
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  struct Step {
    const char* state;
    int status;
    const char* declared;
  };
  for (const Step& step : {Step{"failed", 1, "1"}, Step{"failed", 0, "1"}, Step{"inactive", 0, "1"},
                           Step{"active", 0, "0"}}) {
    SetListing({{"a.service", step.state}});
    RunResult r = RunProcess({ValmondTextfile(), textfiles, "--units=a.service",
                              "--failure-threshold=1", "--state-file=" + state_path()},
                             options);
    EXPECT_EQ(r.status, step.status) << step.state << ": " << r.err;
    std::string prom = ReadFileOr(textfiles + "/valmond.prom", "");
    EXPECT_TRUE(HasLine(prom, "valmond_exit_status " + std::to_string(step.status))) << prom;
    EXPECT_TRUE(HasLine(
        prom, std::string("valmond_unit_declared_failed{unit=\"a.service\"} ") + step.declared))
        << step.state << ":\n"
        << prom;
  }
}

// Units named in a file, as many as an agent's command line cannot hold:
// all of them checked, the output laid out for agents' limits.
TEST_F(PluginTest, UnitsFromAFile) {
  std::string units, file = *dir_ / "units";
  std::vector<UnitEntry> listing;
  for (int i = 0; i < 200; i++) {
    std::string unit = "u" + std::to_string(100 + i) + ".service";
    units += unit + "\n";
    listing.push_back({unit, i == 42 ? "failed" : "active"});
  }
  WriteFile(file, "# the fleet's units\n" + units);
  SetListing(listing);
  RunResult r = RunWrapper({CheckValmond(), "--units-file", file, "--units=extra.service",
                            "--state-file=" + state_path()},
                           bus_address());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("VALMOND CRITICAL - 2 of 201 units not running: u142.service, "
                        "extra.service\nnot active: u142.service (failed)\n"
                        "not listed by systemd: extra.service | 'extra.service'=-1;;3\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n'u299.service'=0;;3\n")) << r.out;
  EXPECT_NE(ReadFileOr(state_path(), "").find("\"u299.service\":0"), std::string::npos);

  // A file another user could have written is not read, and nothing is
  // probed.
  ASSERT_EQ(chmod(dir_->path().c_str(), 0777), 0);
  r = RunWrapper({CheckValmond(), "--units-file=" + file, "--state-file=/nonexistent/s.json"},
                 bus_address());
  ASSERT_EQ(chmod(dir_->path().c_str(), 0700), 0);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.out.starts_with("VALMOND UNKNOWN - cannot read the units file: open " + file))
      << r.out;
}

// What is no check: help, the version, no directory or an option in its
// place. None probes or touches the state file; only the version exits 0.
struct TextfileArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;  // the start of standard output
  const char* err;  // found in standard error
};
VALMOND_PRINT_CASE_AS(TextfileArgsCase, name)

class TextfileArgsTest : public BusTest, public ::testing::WithParamInterface<TextfileArgsCase> {};

TEST_P(TextfileArgsTest, ProbesNothing) {
  const TextfileArgsCase& c = GetParam();
  SetListing({{"a.service", "failed"}});
  std::vector<std::string> argv{ValmondTextfile()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back("--state-file=" + state_path());
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  RunResult r = RunProcess(argv, options);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_FALSE(std::filesystem::exists("/valmond.prom"));
}

INSTANTIATE_TEST_SUITE_P(
    Args, TextfileArgsTest,
    ::testing::Values(
        TextfileArgsCase{"version", {"--version"}, 0, "valmond-textfile " VALMOND_VERSION "\n", ""},
        TextfileArgsCase{"short_version", {"-V"}, 0, "valmond-textfile ", ""},
        TextfileArgsCase{"help", {"--help"}, 2, "Usage: valmond-textfile DIRECTORY", ""},
        TextfileArgsCase{"short_help", {"-h"}, 2, "Usage: valmond-textfile DIRECTORY", ""},
        TextfileArgsCase{"empty_directory",
                         {""},
                         2,
                         "",
                         "valmond-textfile: the first argument must be the textfile directory"},
        TextfileArgsCase{"an_option_first",
                         {"--units=a.service"},
                         2,
                         "",
                         "the first argument must be the textfile directory, not --units"},
        TextfileArgsCase{"nothing", {}, 2, "", "Usage: valmond-textfile DIRECTORY"}),
    VALMOND_CASE_NAMES(name));

// A state file that cannot be read is no state file "ok", even where the
// store then succeeds; the unit's verdict is exported all the same. Under
// the journal, valmond's records carry their priority.
TEST_F(TextfileTest, AnUnreadableStateFileIsNotOk) {
  std::string textfiles = *dir_ / "textfile";
  std::filesystem::create_directory(textfiles);
  WriteFile(state_path(), "not json\n");
  SetListing({{"a.service", "failed"}});
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  RunResult r = RunProcess(
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
       ValmondTextfile(), textfiles, "--units=a.service", "--state-file=" + state_path()},
      options);
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_TRUE(r.err.starts_with("<3>20")) << r.err;
  EXPECT_NE(r.err.find(" ERROR qel.valmond failed to unmarshal state "), std::string::npos)
      << r.err;
  std::string prom = ReadFileOr(textfiles + "/valmond.prom", "");
  EXPECT_TRUE(HasLine(prom, "valmond_state_file_ok 0")) << prom;
  EXPECT_TRUE(HasLine(prom, "valmond_unit_problem{unit=\"a.service\"} 1")) << prom;
}

// No unit named checks nothing: the metrics say so (no listing, exit 2),
// and the state file is not touched.
TEST_F(TextfileTest, NoUnitNamedIsRejected) {
  std::string textfiles = *dir_ / "textfile";
  std::filesystem::create_directory(textfiles);
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  RunResult r = RunProcess(
      {ValmondTextfile(), textfiles, "--units=", "--state-file=" + state_path()}, options);
  EXPECT_EQ(r.status, 2) << r.err;
  std::string prom = ReadFileOr(textfiles + "/valmond.prom", "");
  EXPECT_TRUE(HasLine(prom, "valmond_units_listed 0")) << prom;
  EXPECT_TRUE(HasLine(prom, "valmond_exit_status 2")) << prom;
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

// How the metrics file is written: readable by the collector's own user
// (0644, whatever the umask), with a standard error no one reads, and
// leaving no temporary file behind where the rename fails. The exporter's
// own lines carry their priority under the journal.
TEST_F(TextfileTest, MetricsFileIsReadableAndNothingIsLeftBehind) {
  std::string textfiles = *dir_ / "textfile";
  std::filesystem::create_directory(textfiles);
  SetListing({{"a.service", "active"}});
  RunOptions options;
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "PATH=/usr/bin:/bin"};
  options.closed_stderr = true;
  RunResult r = RunProcess({"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", ValmondTextfile(),
                            textfiles, "--units=a.service", "--state-file=" + state_path()},
                           options);
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(stat((textfiles + "/valmond.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFileOr(state_path(), ""), "{\"units\":{\"a.service\":0}}\n");

  // valmond.prom a directory: the rename fails.
  std::filesystem::remove(textfiles + "/valmond.prom");
  std::filesystem::create_directory(textfiles + "/valmond.prom");
  options.closed_stderr = false;
  r = RunProcess(
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
       ValmondTextfile(), textfiles, "--units=a.service", "--state-file=" + state_path()},
      options);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("<3>valmond-textfile: cannot write the metrics: write " + textfiles +
                       "/valmond.prom: is a directory\n"),
            std::string::npos)
      << r.err;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(textfiles)) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"valmond.prom"});
}

}  // namespace
}  // namespace valmond::e2e
