// The probe end to end: the valmond binary against a real dbus-daemon and a
// stand-in systemd manager that the tests steer between runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/bus_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace valmond::e2e {
namespace {

// The names in `dir`, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  // Hidden files such as the lock file and leftover temporaries are included, since a directory
  // iterator skips only "." and "..".
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no specified order, so without the sort two listings of an unchanged
  // directory could compare unequal.
  std::sort(names.begin(), names.end());
  return names;
}

using namespace std::chrono_literals;

// Ends in a space because the record's JSON object is appended straight after it.
const std::string kBelow =
    "INFO qel.valmond observed unit failure, but the number of consequent unit failures is still "
    "below the threshold ";

// Each case runs on dbus-daemon and on dbus-broker.
class ProbeTest : public BothBusesTest {};
VALMOND_ON_BOTH_BUSES(ProbeTest);

// No threshold is passed, so the default of 3 applies. A failed unit with no stored count starts
// at -1, which stays silent while the unit keeps failing; active resets it to 0. Failures then
// count 1, 2, and the third exits with 1 and stores -1, so the fourth failure in a row exits with
// 0 and logs nothing.
TEST_P(ProbeTest, WorkedSequenceOverSevenRuns) {
  struct Step {
    const char* state;
    int status;
    const char* file;
    std::vector<std::string> records;
  };
  // Left without its closing brace and without a count, so the same fields serve both kinds of
  // record: those below the threshold append num_failures, the final one closes at once.
  const std::string unit = R"("unit": "web.service", "threshold": 3, "unit_status": "failed")";
  const Step steps[] = {
      {"failed",
       0,
       "-1",
       {"ERROR qel.valmond failed to load state {\"error\": \"open " + state_path() +
        ": no such file or directory\"}"}},
      {"active", 0, "0", {}},
      {"failed", 0, "1", {kBelow + "{" + unit + ", \"num_failures\": 1}"}},
      {"failed", 0, "2", {kBelow + "{" + unit + ", \"num_failures\": 2}"}},
      {"failed", 1, "-1", {"INFO qel.valmond treat unit as failed {" + unit + "}"}},
      {"failed", 0, "-1", {}},
      {"active", 0, "0", {}},
  };
  // The steps depend on their order: each run starts from the state file the one before it left,
  // and nothing resets it in between.
  for (const Step& step : steps) {
    // db.service is listed but not asked for, so it must not turn up in the state file.
    SetListing({{"db.service", "active"}, {"web.service", step.state}});
    RunResult r = Valmond({"--units=web.service", "--state-file", state_path()});
    EXPECT_EQ(r.status, step.status) << step.state << "\n" << r.err;
    EXPECT_EQ(State(), std::string("{\"units\":{\"web.service\":") + step.file + "}}\n");
    EXPECT_EQ(Records(r.err), step.records);
    EXPECT_EQ(r.out, "");
  }
}

TEST_P(ProbeTest, ManyUnitsListed) {
  std::vector<UnitEntry> units;
  for (int i = 0; i < 5000; i++) {
    // Multiples of 7 are failed. Of the units asked for, unit-0 is therefore failed, while unit-1
    // and unit-4999 (7 * 714 + 1) are active.
    units.push_back({"unit-" + std::to_string(i) + ".service", i % 7 ? "active" : "failed"});
  }
  SetListing(units);
  WriteFile(state_path(), R"({"units":{"unit-0.service":0,"unit-1.service":5,"old.service":4}})");
  RunResult r = Valmond({"--units", "unit-0.service,unit-1.service,unit-4999.service",
                         "--state-file=" + state_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // unit-0 goes from 0 to 1, unit-1 drops from 5 to 0, and unit-4999, new to the file, enters at
  // 0. old.service is neither listed nor asked for and keeps its 4. The keys come out sorted,
  // whatever the order of the arguments.
  EXPECT_EQ(
      State(),
      R"({"units":{"old.service":4,"unit-0.service":1,"unit-1.service":0,"unit-4999.service":0}})"
      "\n");
}

TEST_P(ProbeTest, DuplicatesUnlistedAndEmptyListing) {
  // Two entries for one unit that disagree: the active one, which comes second, decides. Had the
  // failed one counted, a.service would have gone from 2 to 3, reached the threshold and made the
  // run exit with 1.
  SetListing({{"a.service", "failed"}, {"a.service", "active"}});
  WriteFile(state_path(), R"({"units":{"a.service":2,"gone.service":0}})");
  RunResult r = Valmond({"--units=a.service,gone.service,a.service", "--state-file", state_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // gone.service is not in the listing, which counts as a failure with an empty status, so it goes
  // from 0 to 1.
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":0,\"gone.service\":1}}\n");
  // Stops the test here on a mismatch, because the next check indexes the first record.
  ASSERT_EQ(Records(r.err).size(), 1u);
  EXPECT_EQ(
      Records(r.err)[0],
      kBelow + R"({"unit": "gone.service", "threshold": 3, "unit_status": "", "num_failures": 1})");

  // With nothing listed both units count as failing, from the state the first run left: a.service
  // goes from 0 to 1, and gone.service from 1 to 2, which meets the lowered threshold and is
  // stored as -1.
  SetListing({});
  r = Valmond(
      {"--units=a.service,gone.service", "--state-file", state_path(), "--failure-threshold=2"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":1,\"gone.service\":-1}}\n");
}

// A run after the first finds the lock file as the first left it, and
// reads the state while the manager answers: what it read is what it
// counts from, its failure to read is said once, and the temporary of a
// run killed mid-store is cleared by its store.
TEST_P(ProbeTest, StateReadAheadCountsAndReportsLikeAnyLoad) {
  SetListing({{"a.service", "failed"}});
  // Leaves the lock file behind that the later runs find. The -1 it stores is overwritten below,
  // since from -1 another failure would never be declared.
  RunResult first = Valmond({"--units=a.service", "--state-file", state_path()});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string dead = dir_->path() + "/.state.json.valmond-tmp-000000000000";
  WriteFile(dead, "{}");
  // Access time and modification time, in that order, both set 660 seconds back; a file just
  // written would carry the current time.
  struct timespec eleven_minutes_ago[2] = {{time(nullptr) - 660, 0}, {time(nullptr) - 660, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dead.c_str(), eleven_minutes_ago, 0), 0);

  // One failure short of the default threshold: counting on from 2 gives 3 and exit status 1. A
  // run that missed this value would exit with 0.
  WriteFile(state_path(), R"({"units":{"a.service":2}})");
  RunResult counted = Valmond({"--units=a.service", "--state-file", state_path()});
  EXPECT_EQ(counted.status, 1) << counted.err;
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":-1}}\n");
  EXPECT_FALSE(std::filesystem::exists(dead));

  // The JSON breaks off after the 2, with both closing braces absent. The count must be dropped,
  // not salvaged: a.service is then handled as a unit without history, giving -1 and status 0.
  // Counting from 2 would also store -1 but exit with 1, so the status tells the two apart.
  WriteFile(state_path(), R"({"units":{"a.service":2)");
  RunResult unreadable = Valmond({"--units=a.service", "--state-file", state_path()});
  EXPECT_EQ(unreadable.status, 0) << unreadable.err;
  EXPECT_EQ(Records(unreadable.err),
            std::vector<std::string>{
                R"(ERROR qel.valmond failed to unmarshal state {"error": "unexpected EOF"})"});
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":-1}}\n");
}

TEST_P(ProbeTest, NoArgumentsKeepsTheDefaultStateFile) {
  VALMOND_NEEDS(::valmond::testing::MissingMount("for a private /run"));
  TempDir run_dir;
  // The text after the JSON object must be tolerated without a record, and is gone once the run
  // has stored the file again.
  WriteFile(run_dir / "valmond-state.json", R"({"units":{"x":2,"y":-1}} trailing)");
  SetListing({{"x", "active"}});
  RunOptions options;
  options.private_run = {{run_dir.path(), "/run/tarnwell"}};
  RunResult r = Valmond({}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // No unit was asked for, so no count moves: x keeps its 2 although it is listed as active, which
  // would have reset a watched unit to 0.
  EXPECT_EQ(ReadFileOr(run_dir / "valmond-state.json", ""), "{\"units\":{\"x\":2,\"y\":-1}}\n");
}

// Under systemd, standard error is the journal's stream: each record then
// begins with its syslog priority, which journald strips and files it
// under. A JOURNAL_STREAM that names another file changes nothing.
TEST_P(ProbeTest, RecordsCarryTheirPriorityWhereStandardErrorIsTheJournal) {
  SetListing({{"a.service", "failed"}});
  // Expanded by the shell inside the run, because only there does descriptor 2 refer to the
  // standard error that valmond inherits. It yields the device and inode numbers, the form
  // JOURNAL_STREAM uses; -L follows the /proc link to the stream itself.
  const std::string stream = "$(stat -L -c %d:%i /proc/self/fd/2)";
  for (const std::string& journal : {stream, std::string("1:1")}) {
    RunOptions options;
    // PATH is there for the shell, which has to find stat.
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "TZ=UTC0", "PATH=/usr/bin:/bin"};
    // The first argument after the script becomes $0 and the rest $@, so the exec replaces the
    // shell with valmond and its arguments, on the same standard error.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "JOURNAL_STREAM=" + journal + " exec \"$0\" \"$@\"",
                                     ValmondBinary(),
                                     "--units=a.service",
                                     "--state-file",
                                     state_path()};
    RunResult r = RunProcess(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Priority 3 is syslog's level for errors, matching the ERROR record expected here.
    std::string prefix = journal == stream ? "<3>" : "";
    EXPECT_TRUE(r.err.starts_with(prefix + "20")) << journal << ": " << r.err;
    EXPECT_NE(r.err.find(" ERROR qel.valmond failed to load state {\"error\": \"open " +
                         state_path() + ": no such file or directory\"}\n"),
              std::string::npos)
        << r.err;
    // The next pass needs the file absent again to get the same load error; with the stored -1 in
    // place the failing unit would log nothing.
    std::filesystem::remove(state_path());
  }
}

// A user without privileges lists and counts like root (no fallback needed).
TEST_P(ProbeTest, UnprivilegedUserCounts) {
  VALMOND_NEEDS(::valmond::testing::MissingRoot("to switch users"));
  // The user must be able to create files beside the state file. With the sticky bit set, it can
  // replace only files it owns there, hence the chown below.
  chmod(dir_->path().c_str(), 01777);
  WriteFile(state_path(), "{\"units\":{\"a.service\":0}}\n");
  ASSERT_EQ(chown(state_path().c_str(), 65534, 65534), 0);
  SetListing({{"a.service", "failed"}});
  RunOptions options;
  options.uid = 65534;
  RunResult r = Valmond(
      {"--units=a.service", "--failure-threshold=1", "--state-file", state_path()}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(State(), "{\"units\":{\"a.service\":-1}}\n");
}

struct ListingFailure {
  const char* what;
  std::string control;
  std::vector<std::string> args;
  std::string error;
};
VALMOND_PRINT_CASE_AS(ListingFailure, what)

class ListingFailureTest
    : public BusTest,
      public ::testing::WithParamInterface<std::tuple<BusKind, ListingFailure>> {
 protected:
  void SetUp() override { UseBus(std::get<0>(GetParam())); }
};

TEST_P(ListingFailureTest, LoggedAndStateUntouched) {
  const ListingFailure& c = std::get<1>(GetParam());
  SetControl(c.control);
  // Written without a final newline, which a store would add, so even a rewrite with the same
  // count would show. A failed listing mistaken for an empty one would show as well, as a count of
  // 2.
  WriteFile(state_path(), "{\"units\":{\"a\":1}}");
  std::vector<std::string> args{"--units=a", "--state-file", state_path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto start = std::chrono::steady_clock::now();
  RunResult r = Valmond(args);
  // Bounds the whole run, so a case such as slow_reply passes only if its 300ms timeout really
  // cuts the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Records(r.err),
            std::vector<std::string>{
                "ERROR qel.valmond failed to list systemd units {\"error\": \"" + c.error + "\"}"});
  EXPECT_EQ(State(), "{\"units\":{\"a\":1}}");
}

// Where the lock file is there from an earlier run, the state file is
// locked and read while the manager answers; a listing that fails must
// still leave no trace of it: no record of the unreadable file, no dead
// temporary cleared, nothing made or changed beside the state file.
TEST_P(ListingFailureTest, ReadAheadLeavesNoTrace) {
  const ListingFailure& c = std::get<1>(GetParam());
  SetControl(c.control);
  const std::string dir = dir_->path();
  // Cut short on purpose: if the state were loaded and reported, an unmarshal error would join the
  // listing error in the records.
  WriteFile(state_path(), "{\"units\":{\"a\":1");
  WriteFile(dir + "/.state.json.valmond-lock", "");
  ASSERT_EQ(chmod((dir + "/.state.json.valmond-lock").c_str(), 0600), 0);
  const std::string dead = dir + "/.state.json.valmond-tmp-Dead0Run0Tmp";
  WriteFile(dead, "{}");
  struct timespec eleven_minutes_ago[2] = {{time(nullptr) - 660, 0}, {time(nullptr) - 660, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dead.c_str(), eleven_minutes_ago, 0), 0);
  // Taken after the setup is complete, so the lock file and the dead temporary are part of what
  // must still be there afterwards.
  std::vector<std::string> before = Listing(dir);
  std::vector<std::string> args{"--units=a", "--state-file", state_path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = Valmond(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Records(r.err),
            std::vector<std::string>{
                "ERROR qel.valmond failed to list systemd units {\"error\": \"" + c.error + "\"}"});
  EXPECT_EQ(State(), "{\"units\":{\"a\":1");
  // Compares names only; the check above covers the content of the state file.
  EXPECT_EQ(Listing(dir), before);
}

// Two buses times six failures give twelve cases, and both tests above run on each of them.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingFailureTest,
    ::testing::Combine(
        ::testing::Values(BusKind::kDbusDaemon, BusKind::kDbusBroker),
        ::testing::Values(
            ListingFailure{
                "error_reply",
                R"({"units": [], "error": ["org.freedesktop.DBus.Error.AccessDenied", "Access denied"]})",
                {},
                "Access denied"},
            ListingFailure{"wrong_type",
                           R"({"units": [["a", "active"]], "wrong_type": true})",
                           {},
                           "dbus: type mismatch: reply has type \\\"a(ss)\\\", expected "
                           "\\\"a(ssssssouso)\\\""},
            ListingFailure{"slow_reply",
                           R"({"units": [], "delay": 10})",
                           {"--dbus-call-timeout=300ms"},
                           "dbus: deadline exceeded"},
            ListingFailure{"zero_timeout",
                           R"({"units": []})",
                           {"--dbus-call-timeout=0"},
                           "dbus: deadline exceeded"},
            // Passed before the reply could come, however fast the bus.
            ListingFailure{"one_nanosecond_timeout",
                           R"({"units": []})",
                           {"--dbus-call-timeout=1ns"},
                           "dbus: deadline exceeded"},
            ListingFailure{"negative_timeout",
                           R"({"units": []})",
                           {"--dbus-call-timeout", "-5s"},
                           "dbus: deadline exceeded"})),
    [](const auto& info) {
      // The bus name in front keeps the test names unique, since each failure appears once per
      // bus.
      return BusName({std::get<0>(info.param), info.index}) + "_" + std::get<1>(info.param).what;
    });

}  // namespace
}  // namespace valmond::e2e
