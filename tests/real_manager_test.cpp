// valmond against a real systemd manager (systemd 252 run as a contained
// user manager, see fixtures/contained-systemd.sh), with unit states changed
// for real between runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/list_units.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/plugin_cases.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

// One contained manager serves the whole suite: SetUpTestSuite starts it through the fixture
// script and keeps the variables the script exports in env_, and later Script and Probe calls
// reach the manager through them. Unit states carry over from one test to the next, so each test
// uses unit names of its own. The state file is not shared: it lives in dir_, which is new for
// each test.
class RealManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Holds the first reason why the suite cannot run; each further step is tried only while it is
    // empty.
    std::string why = ::valmond::testing::MissingMount("to contain a systemd manager");
    if (why.empty() && access("/usr/lib/systemd/systemd", X_OK) != 0) {
      why = "needs systemd installed (/usr/lib/systemd/systemd)";
    }
    if (why.empty()) {
      // Must exist before the first Script call, which hands its path to the fixture as TMPDIR.
      tmp_ = new TempDir;
      RunResult start = Script({"start"});
      if (start.status != 0) {
        why = "the contained manager did not start: " + start.err;
      } else {
        // Parsing comes first because StopWhenProcessEnds copies env_ into its command as it
        // stands at that moment. Registered earlier, the stop command would lack the variables
        // that identify the instance.
        ParseExports(start.out);
        StopWhenProcessEnds();
      }
    }
    // Only recorded here; SetUp passes it to VALMOND_NEEDS for each test.
    skip_reason_ = why;
  }
  static void TearDownTestSuite() {
    // env_ is filled only after a successful start, so a skipped suite has nothing to stop. The
    // stop itself needs env_ and the path of tmp_, so both are dropped after it.
    if (!env_.empty()) Script({"stop"});
    env_.clear();
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    VALMOND_NEEDS(skip_reason_);
    dir_ = std::make_unique<TempDir>();
    // Like /tmp: runs of root and of an unprivileged user alike may make their own file.
    chmod(dir_->path().c_str(), 01777);
  }

  // Runs the fixture script with the instance's environment.
  static RunResult Script(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/bash", FixturePath("contained-systemd.sh")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = ScriptEnvironment();
    return RunProcess(argv, options);
  }

  // Reads the script's shell export lines into env_ and ignores other output. For example, export
  // A='x=1' gives env_["A"] the value x=1: the name starts at offset 7, after "export ", and the
  // split is at the first '=', so a bus address with '=' signs in it stays whole.
  static void ParseExports(const std::string& out) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("export ")) continue;
      size_t eq = line.find('=');
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      env_[line.substr(7, eq - 7)] = value;
    }
  }

  // Should this process die before TearDownTestSuite (a crash, or the test
  // runner's timeout), the manager, its bus and its cgroup go with it.
  static void StopWhenProcessEnds() {
    // The command runs after this process is gone, so it carries its whole environment in its own
    // text; env -i keeps out whatever the shell that runs it has inherited.
    std::string command = "env -i";
    for (const std::string& pair : ScriptEnvironment()) command += " " + ShellQuoted(pair);
    // Commands run newest first. The TempDir in tmp_ registered its removal when it was made,
    // before this call, so the manager is stopped while its directory still exists.
    OnProcessEnd(command + " /bin/bash " + ShellQuoted(FixturePath("contained-systemd.sh")) +
                 " stop");
  }
  // During "start" env_ is still empty and the script gets just the three fixed variables; later
  // calls add what "start" exported.
  static std::vector<std::string> ScriptEnvironment() {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + tmp_->path(),
                                 "TZ=UTC0"};
    for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
    return env;
  }

  // Sets unit NAME (a .service) to active, failed or inactive for real.
  void SetUnit(const std::string& name, const std::string& state) {
    RunResult r = Script({"unit", name, state});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // valmond on the manager's bus; with `as_system`, through the script's
  // as-system command (those words first) where the default paths lead to
  // the manager.
  RunResult Probe(const std::vector<std::string>& args,
                  const std::vector<std::string>& as_system = {}) {
    // The resulting order is the as_system words, the binary, the state file and then args, so a
    // wrapper such as /usr/bin/setpriv ends up directly in front of the command it is to run.
    std::vector<std::string> argv = as_system;
    argv.push_back(ValmondBinary());
    argv.push_back("--state-file=" + state_path());
    argv.insert(argv.end(), args.begin(), args.end());
    if (as_system.empty()) {
      RunOptions options;
      // The child gets these two variables and no others, so the bus address is the one thing that
      // leads it to the manager.
      options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + env_["DBUS_SYSTEM_BUS_ADDRESS"], "TZ=UTC0"};
      return RunProcess(argv, options);
    }
    std::vector<std::string> script{"as-system"};
    script.insert(script.end(), argv.begin(), argv.end());
    return Script(script);
  }

  // The manager's own view, through systemctl: name -> active state.
  std::map<std::string, std::string> SystemctlUnits() {
    // --all adds the inactive units, --no-legend drops the header and the closing summary, and
    // --plain drops the state marks, so that the first word of each line is the unit's name.
    RunResult r = Script({"ctl", "list-units", "--all", "--no-legend", "--plain"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> units;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string name, load, active;
      // Takes the first three columns; the sub-state and description after them are left unread.
      fields >> name >> load >> active;
      if (!name.empty()) units[name] = active;
    }
    return units;
  }

  // Calls listUnits inside the test process rather than running the binary, so the bus address has
  // to be in this process's own environment for the length of the call.
  std::map<std::string, std::string> ValmondUnits() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", env_["DBUS_SYSTEM_BUS_ADDRESS"].c_str(), 1);
    auto units = listUnits(std::chrono::seconds(10));
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::map<std::string, std::string> out;
    // The streamed part is evaluated only when the expectation fails, so error() is not touched on
    // success. After a failure the map stays empty, which ExpectSameListing reports as well.
    EXPECT_TRUE(units) << units.error().text;
    if (units) {
      for (const internal::Unit& u : units->records) out[std::string(u.name)] = u.active_state;
    }
    return out;
  }

  // Listings taken apart may differ in a unit that was changing meanwhile:
  // compare a few times.
  void ExpectSameListing() {
    std::map<std::string, std::string> ours, theirs;
    for (int attempt = 0; attempt < 5; attempt++) {
      ours = ValmondUnits();
      theirs = SystemctlUnits();
      // If no attempt matches, the last pair is kept and the comparison below prints its
      // difference.
      if (ours == theirs) break;
    }
    EXPECT_EQ(ours, theirs);
    // Two empty listings would compare equal, so equality alone would not show that units were
    // read.
    EXPECT_FALSE(ours.empty());
  }

  std::string state_path() const { return *dir_ / "state.json"; }
  // The marker tells an absent file from an empty one, which would read as "".
  std::string State() const { return ReadFileOr(state_path(), "<missing>"); }

  static inline TempDir* tmp_ = nullptr;
  static inline std::map<std::string, std::string> env_;
  static inline std::string skip_reason_;
  std::unique_ptr<TempDir> dir_;
};

TEST_F(RealManagerTest, ListingMatchesTheManagersOwn) {
  SetUnit("rm-a", "active");
  SetUnit("rm-b", "failed");
  SetUnit("rm-c", "inactive");
  ExpectSameListing();
  RunResult bulk = Script({"bulk", "rm-bulk", "300", "active"});
  ASSERT_EQ(bulk.status, 0) << bulk.err;
  ExpectSameListing();
  auto units = ValmondUnits();
  // A lower bound, since the manager lists other units besides the 300 made here.
  EXPECT_GE(units.size(), 300u);
  EXPECT_EQ(units["rm-a.service"], "active");
  EXPECT_EQ(units["rm-b.service"], "failed");
  EXPECT_EQ(units["rm-c.service"], "inactive");
  EXPECT_EQ(units["rm-bulk-0300.service"], "active");
}

TEST_F(RealManagerTest, DeclaredFailedOnceAfterThresholdFailures) {
  struct Step {
    const char* state;
    int status;
    const char* counter;
  };
  // Each step is a separate valmond process, so the count passes from one to the next through the
  // state file and the order matters. Failures count 0, 1, 2; the third reaches the threshold,
  // stores -1 and exits with 1. The following inactive state leaves -1 in place but exits with 0,
  // as the failure is already declared, and active sets the count back to 0.
  const Step steps[] = {{"active", 0, "0"},  {"failed", 0, "1"},    {"failed", 0, "2"},
                        {"failed", 1, "-1"}, {"inactive", 0, "-1"}, {"active", 0, "0"}};
  for (const Step& step : steps) {
    SetUnit("rm-flip", step.state);
    RunResult r = Probe({"--units=rm-flip.service"});
    EXPECT_EQ(r.status, step.status) << step.state << "\n" << r.err;
    EXPECT_EQ(State(), std::string("{\"units\":{\"rm-flip.service\":") + step.counter + "}}\n");
  }
}

TEST_F(RealManagerTest, PrivateSocketThroughFallbackAndDefaultPaths) {
  SetUnit("rm-p", "active");
  // No bus at all, a broken address: root falls back to the private socket.
  RunResult r = Probe({"--units=rm-p.service"}, {"--no-bus", "/usr/bin/env",
                                                 "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Exit status 0 would not prove that the fallback worked, because a run that cannot list units
  // also exits with 0, as the unprivileged test below shows.
  EXPECT_EQ(r.err.find("failed to list"), std::string::npos) << r.err;
  EXPECT_EQ(State(), "{\"units\":{\"rm-p.service\":0}}\n");
  // The variable unset: the default system bus path.
  SetUnit("rm-p", "failed");
  // The state file still holds the 0 from the first run, so a count of 1 shows that this run
  // listed the units anew and saw the failure.
  r = Probe({"--units=rm-p.service"}, {"--no-private"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(State(), "{\"units\":{\"rm-p.service\":1}}\n");
}

TEST_F(RealManagerTest, UnprivilegedUserGetsNoFallback) {
  SetUnit("rm-u", "active");
  RunResult r = Probe({"--units=rm-u.service"}, {"--no-bus", "/usr/bin/setpriv", "--reuid=65534",
                                                 "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("ERROR qel.valmond failed to list systemd units {\"error\": \"dial unix "
                       "/var/run/dbus/system_bus_socket: connect: no such file or directory\"}"),
            std::string::npos)
      << r.err;
  // A run that could not list the units leaves no state file behind.
  EXPECT_EQ(State(), "<missing>");
}

// The shipped valmond.service and valmond.timer, loaded into the real
// manager from the repository's files, with a drop-in for what must differ.
TEST_F(RealManagerTest, ShippedTimerAndServiceDeclareAFailedUnit) {
  VALMOND_NEEDS(::valmond::testing::MissingPlainBuild("cannot run inside the service's sandbox"));
  std::string units = env_["CSD_DIR"] + "/units";
  std::string shipped = std::string(VALMOND_SOURCE_DIR) + "/dist/systemd/";
  for (const char* name : {"valmond.timer", "valmond-failed.service"}) {
    std::filesystem::copy_file(shipped + name, units + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // As installed under /usr.
  std::string service = ReadFileOr(shipped + "valmond.service.in", "");
  // An unreadable template would come back empty; find would then return npos and replace would
  // throw.
  ASSERT_FALSE(service.empty());
  for (auto [from, to] : {std::pair{"@VALMOND_BINARY@", "/usr/bin/valmond"},
                          std::pair{"@VALMOND_DEFAULTS_FILE@", "/etc/default/valmond"}}) {
    service.replace(service.find(from), std::string_view(from).size(), to);
  }
  WriteFile(units + "/valmond.service", service);
  std::string failures = dir_->path() + "/on-failure.log";
  std::filesystem::create_directories(units + "/valmond.service.d");
  std::filesystem::create_directories(units + "/valmond.timer.d");
  std::filesystem::create_directories(units + "/valmond-failed.service.d");
  // The empty ExecStart= clears the shipped command, since systemd would otherwise add the second
  // line to it. %t is the manager's runtime directory, so the state file is the one that
  // state_file names below.
  WriteFile(units + "/valmond.service.d/test.conf",
            "[Unit]\n"
            "# The example OnFailure= unit, enabled as an operator would.\n"
            "OnFailure=valmond-failed.service\n"
            "[Service]\n"
            "# The built binary (in place: PrivateTmp= hides copies under /tmp) and\n"
            "# this test's options, instead of /usr/bin/valmond and /etc/default/valmond.\n"
            "ExecStart=\n"
            "ExecStart=" VALMOND_BINARY
            " --units=watched.service --failure-threshold=2"
            " --state-file=%t/tarnwell/valmond-state.json\n"
            "# This manager's bus is the system bus here.\n"
            "Environment=DBUS_SYSTEM_BUS_ADDRESS=" +
                env_["DBUS_SYSTEM_BUS_ADDRESS"] +
                "\n"
                "# Not applicable in the contained manager's mount namespace (spawning\n"
                "# fails at step NAMESPACE).\n"
                "ProtectHome=no\n"
                "# The contained manager's bus socket lives under /tmp, which a private\n"
                "# /tmp would hide. Every other directive applies as shipped.\n"
                "PrivateTmp=no\n");
  WriteFile(units + "/valmond.timer.d/test.conf",
            "# Every second instead of every 30 s, so the test takes seconds.\n"
            "# (An empty OnActiveSec= clears every monotonic timer of the unit.)\n"
            "[Timer]\nOnActiveSec=\nOnActiveSec=1s\nOnUnitActiveSec=1s\nAccuracySec=100ms\n");
  WriteFile(units + "/valmond-failed.service.d/test.conf",
            "# Counts its runs instead of writing to the system log.\n"
            "[Service]\nExecStart=\nExecStart=/bin/sh -c 'echo fired >> " +
                failures + "'\n");
  // The unit has to be active before the timer starts, so that the first run stores 0. A unit that
  // is failed at its very first check is stored as -1 at once, and the count up to the threshold
  // would not be seen.
  SetUnit("watched", "active");
  ASSERT_EQ(Script({"ctl", "daemon-reload"}).status, 0);
  RunResult started = Script({"ctl", "start", "valmond.timer"});
  ASSERT_EQ(started.status, 0) << started.err;

  std::string state_file = env_["CSD_XDG_RUNTIME_DIR"] + "/tarnwell/valmond-state.json";
  auto counter = [&] { return ReadFileOr(state_file, "<missing>"); };
  auto service_state = [&] {
    std::string out =
        Script({"ctl", "show", "-p", "ActiveState", "--value", "valmond.service"}).out;
    // Cuts the trailing newline; with empty output find returns npos and the result is empty too.
    return out.substr(0, out.find('\n'));
  };
  auto status = [&] {
    return Script({"ctl", "status", "--lines=0", "valmond.timer", "valmond.service"}).out;
  };
  // Watches the counter and the service's state until `done` or 20 s pass;
  // returns the counters seen, in order, each once.
  auto watch = [&](const std::function<bool()>& done) {
    std::vector<std::string> seen;
    // 400 rounds with a sleep of 50 ms make the 20 s; the script calls in each round come on top.
    for (int i = 0; i < 400 && !done(); i++) {
      // The state first: a run writes the file before it exits, so a failed
      // service seen now has its counter in the file read next.
      bool failed = service_state() == "failed";
      std::string now = counter();
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      if (failed) {
        EXPECT_EQ(now, "{\"units\":{\"watched.service\":-1}}\n") << "failed before the threshold:\n"
                                                                 << status();
        if (now != "{\"units\":{\"watched.service\":-1}}\n") break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  };
  watch([&] { return counter() == "{\"units\":{\"watched.service\":0}}\n"; });
  ASSERT_EQ(counter(), "{\"units\":{\"watched.service\":0}}\n") << "the timer never ran valmond:\n"
                                                                << status();

  SetUnit("watched", "failed");
  // Waits for two things: the OnFailure= unit has written its line, and a later run has taken the
  // service out of "failed". With a threshold of 2 the first failing run turns 0 into 1 and the
  // second turns 1 into -1.
  std::vector<std::string> seen =
      watch([&] { return ReadFileOr(failures, "").size() > 0 && service_state() != "failed"; });
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"units\":{\"watched.service\":0}}\n",
                                            "{\"units\":{\"watched.service\":1}}\n",
                                            "{\"units\":{\"watched.service\":-1}}\n"}));
  // Later runs find the run of failures already declared: they succeed, and
  // the OnFailure= unit has run once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The pause leaves room for about two more runs at one per second; a repeated declaration would
  // add a second "fired" line.
  EXPECT_EQ(ReadFileOr(failures, "<never>"), "fired\n");
  EXPECT_NE(service_state(), "failed");
  // The manager outlives this test, so a running timer would keep starting valmond during the
  // tests that follow.
  Script({"ctl", "stop", "valmond.timer"});
}

// check_valmond against the real manager: every outcome, each from a first
// check.
TEST_F(RealManagerTest, PluginReportsEveryOutcome) {
  WriteFile(*dir_ / "file", "");
  for (const PluginCase& c : PluginCases(state_path(), dir_->path())) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, so that a case without old_state starts with no state
    // file.
    std::filesystem::remove(state_path());
    if (c.old_state) WriteFile(state_path(), *c.old_state);
    SetUnit("a", c.unit_state);
    std::vector<std::string> argv{CheckValmond(), "--units=a.service"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.env = {"VALMOND=" + ValmondBinary(),
                   "DBUS_SYSTEM_BUS_ADDRESS=" + env_["DBUS_SYSTEM_BUS_ADDRESS"], "TZ=UTC0",
                   "PATH=/usr/bin:/bin"};
    RunResult r = RunProcess(argv, options);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

}  // namespace
}  // namespace valmond::e2e
