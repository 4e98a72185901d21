/*
 * Checks the exact text that loggers built with NewWith hand to their sink, using a clock and a
 * sink supplied by the test. One table of cases covers names, members and escaping, another covers
 * time stamps across zones; the remaining tests cover discarding, child loggers, a failing sink
 * and the journal prefix. Expected stamps depend on TZ, so the tests that compare them in full set
 * the zone before the record is logged. TZ and JOURNAL_STREAM belong to the whole process, so
 * these tests cannot share it with others running in parallel threads.
 */
#include "pkg/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/core.h"
#include "tests/support/case_name.h"

namespace valmond::logging {
namespace {

// 2024-05-14T07:30:00.125999Z
constexpr int64_t kTime = 1715671800'125999000;

// Sets TZ while it lives and restores the former setting at the end of the scope, also when a
// failed ASSERT leaves the test early.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may overwrite or free the string that getenv points to.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself, so a change to the variable counts
    // only after tzset.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// A root logger whose clock the test sets and whose lines it collects.
struct Capture {
  int64_t now = kTime;
  std::vector<std::string> lines;
  // Both lambdas hold `this`, so a Capture must stay where it was built: a copy's logger would
  // still use the first one's clock and lines. `now` is read when a record is logged, so a test
  // may set it after construction.
  Logger root = NewWith([this] { return now; },
                        [this](std::string_view line) {
                          lines.emplace_back(line);
                          // 0 means the line was written; a sink reports failure by returning an
                          // errno value.
                          return 0;
                        });
};

struct RecordCase {
  const char* what;
  std::function<void(const Logger&)> log;
  std::string want;  // after the time stamp
};
VALMOND_PRINT_CASE_AS(RecordCase, what)

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, WritesOneLine) {
  ScopedTimeZone utc("UTC0");
  Capture c;
  GetParam().log(c.root);
  ASSERT_EQ(c.lines.size(), 1u);
  // The clock stands at .125999 s and the stamp shows .125: the rest is cut off, not rounded to
  // .126.
  EXPECT_EQ(c.lines[0], "2024-05-14T07:30:00.125Z " + GetParam().want);
}

const std::string kBelow =
    "observed unit failure, but the number of consequent unit failures is still below the "
    "threshold";

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTest,
    ::testing::Values(
        RecordCase{
            "info with name and members",
            [](const Logger& l) {
              // Members appear in the order they were added, across both WithValues calls; numbers
              // are written bare and strings in quotes.
              l.WithName("valmond")
                  .WithValues({{"unit", "backup.service"},
                               {"threshold", uint64_t{3}},
                               {"unit_status", "failed"}})
                  .WithValues({{"num_failures", int64_t{1}}})
                  .Info(kBelow);
            },
            "INFO qel.valmond " + kBelow +
                R"( {"unit": "backup.service", "threshold": 3, "unit_status": "failed", "num_failures": 1})"
                "\n"},
        RecordCase{
            "error member last",
            [](const Logger& l) {
              // The error text is the first argument but is written as the last member, after the
              // logger's own "a" and the record's "b".
              l.WithName("valmond")
                  .WithValues({{"a", "x"}})
                  .Error("open /run/x: no such file or directory", "failed to load state",
                         {{"b", int64_t{-7}}});
            },
            R"(ERROR qel.valmond failed to load state {"a": "x", "b": -7, "error": "open /run/x: no such file or directory"})"
            "\n"},
        RecordCase{"null error, no members: no braces",
                   [](const Logger& l) { l.Error(std::nullopt, "bare"); }, "ERROR qel bare\n"},
        RecordCase{"empty message keeps its space", [](const Logger& l) { l.Info(""); },
                   "INFO qel \n"},
        RecordCase{"empty WithName keeps the parent's name",
                   [](const Logger& l) { l.WithName("").WithName("x").WithName("").Info("m"); },
                   "INFO qel.x m\n"},
        RecordCase{
            "duplicate keys are all written",
            [](const Logger& l) {
              // Nothing is merged: the logger's members come first, oldest first, then the
              // record's own.
              l.WithValues({{"unit", "a"}}).WithValues({{"unit", "b"}}).Info("m", {{"unit", "c"}});
            },
            R"(INFO qel m {"unit": "a", "unit": "b", "unit": "c"})"
            "\n"},
        RecordCase{"message with a line feed is written unchanged",
                   [](const Logger& l) {
                     // Only member values are escaped. The message's line feed splits the record
                     // over two lines of text, yet it reaches the sink in one call, which is what
                     // the size check counts.
                     l.Info("two\nlines", {{"v", "two\nlines"}});
                   },
                   "INFO qel two\nlines {\"v\": \"two\\nlines\"}\n"},
        RecordCase{"escaping table",
                   [](const Logger& l) {
                     l.Info("m", {{"q\"b\\", "\r\t\x01\x1f\x7f/<>&"},
                                  {"bad",
                                   "a\xff"
                                   "b\xc3"
                                   "\xe2\x82"},
                                  {"euro", "\xe2\x82\xac \xf0\x9f\x98\x80"},
                                  {"nul", std::string_view("\0", 1)}});
                   },
                   R"(INFO qel m {"q\"b\\": "\r\t\u0001\u001f)"
                   "\x7f"
                   R"(/<>&", "bad": "a\ufffdb\ufffd\ufffd\ufffd", "euro": ")"
                   "\xe2\x82\xac \xf0\x9f\x98\x80"
                   R"(", "nul": "\u0000"})"
                   "\n"},
        RecordCase{"unsigned above the signed range",
                   [](const Logger& l) {
                     // This is 2^64 - 1, which would come out as -1 if it passed through int64_t.
                     l.Info("m", {{"t", uint64_t{18446744073709551615u}}});
                   },
                   R"(INFO qel m {"t": 18446744073709551615})"
                   "\n"}),
    [](const auto& info) {
      std::string name;
      // gtest takes only letters, digits and underscores in these names, so "error member last"
      // becomes error_member_last. Two descriptions that differ only in punctuation would collide.
      for (char ch : std::string(info.param.what)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

TEST(Logger, DiscardingLoggerWritesNothing) {
  Logger discard = Discard();
  discard.WithName("x").WithValues({{"k", "v"}}).Info("m");
  discard.Error("e", "m");
  EXPECT_EQ(discard.name(), "");
}

TEST(Logger, ParentIsUnchangedByChildren) {
  ScopedTimeZone utc("UTC0");
  Capture c;
  Logger parent = c.root.WithName("p");
  Logger child = parent.WithName("c").WithValues({{"k", "v"}});
  // Logged after the child was made, so a name or member leaking back into the parent would show
  // in this line.
  parent.Info("m");
  child.Info("m2");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], "2024-05-14T07:30:00.125Z INFO qel.p m\n");
  EXPECT_EQ(c.lines[1], "2024-05-14T07:30:00.125Z INFO qel.p.c m2 {\"k\": \"v\"}\n");
}

TEST(Logger, WriteFailureIsReportedAndSwallowed) {
  std::vector<std::string> seen;
  Logger root = NewWith([] { return kTime; },
                        [&](std::string_view line) {
                          seen.emplace_back(line);
                          return EBADF;
                        });
  root.Info("m");
  // The record, then one report of its failure. The report goes to the same failing sink, and that
  // second failure must not cause a third line.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("Bad file descriptor"), std::string::npos) << seen[1];
}

struct TimeCase {
  const char* name;
  const char* tz;
  int64_t unix_ns;
  const char* want;
};
VALMOND_PRINT_CASE_AS(TimeCase, name)

class TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, LocalTimeWithOffset) {
  ScopedTimeZone zone(GetParam().tz);
  Capture c;
  c.now = GetParam().unix_ns;
  c.root.Info("m");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], std::string(GetParam().want) + " INFO qel m\n");
}

// POSIX zone strings count hours west of Greenwich as positive, so "CEST-2" is +0200 and "EST5" is
// -0500. NST3:30 checks that the sign applies to hours and minutes together: -0330, not -0430. The
// time before 1970 checks rounding down: -1.5 s is second -2 plus 500 ms, hence 23:59:58.500.
INSTANTIATE_TEST_SUITE_P(
    Zones, TimeTest,
    ::testing::Values(TimeCase{"utc", "UTC0", kTime, "2024-05-14T07:30:00.125Z"},
                      TimeCase{"two_hours_east", "CEST-2", kTime, "2024-05-14T09:30:00.125+0200"},
                      TimeCase{"five_hours_west", "EST5", kTime, "2024-05-14T02:30:00.125-0500"},
                      TimeCase{"half_hour_east", "IST-5:30", kTime, "2024-05-14T13:00:00.125+0530"},
                      TimeCase{"half_hour_west", "NST3:30", kTime, "2024-05-14T04:00:00.125-0330"},
                      TimeCase{"milliseconds_truncated_low", "UTC0", 1715671800'000999999,
                               "2024-05-14T07:30:00.000Z"},
                      TimeCase{"milliseconds_truncated_high", "UTC0", 1715671800'999999999,
                               "2024-05-14T07:30:00.999Z"},
                      TimeCase{"before_1970", "UTC0", -1'500'000'000, "1969-12-31T23:59:58.500Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where standard error is the journal, each record carries its level's
// priority in front, and nothing else changes.
TEST(Logger, JournalRecordsCarryTheirPriority) {
  ScopedTimeZone utc("UTC0");
  std::vector<std::string> lines;
  Logger root = NewWith([] { return kTime; },
                        [&](std::string_view line) {
                          lines.emplace_back(line);
                          return 0;
                        },
                        Priority::kPrefix);
  root.WithName("valmond").Error("dial: refused", "failed to list systemd units");
  root.WithName("valmond").Info("treat unit as failed", {{"unit", "a.service"}});
  // In syslog's scale 3 is an error and 6 is informational.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<3>2024-05-14T07:30:00.125Z ERROR qel.valmond failed to list systemd "
                       "units {\"error\": \"dial: refused\"}\n",
                       "<6>2024-05-14T07:30:00.125Z INFO qel.valmond treat unit as failed "
                       "{\"unit\": \"a.service\"}\n"}));
}

// The journal is told by the device and inode systemd names, not by the
// variable alone: a descriptor inherited elsewhere (a pipe, a file) is not.
TEST(Logger, JournalStreamIsToldByDeviceAndInode) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fds[1], &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(fds[1], (dev + ":" + ino).c_str()));
  EXPECT_FALSE(IsJournalStream(fds[1], nullptr));
  EXPECT_FALSE(IsJournalStream(fds[1], ""));
  EXPECT_FALSE(IsJournalStream(fds[1], (dev + ":" + std::to_string(st.st_ino + 1)).c_str()));
  EXPECT_FALSE(IsJournalStream(fds[1], (dev + ":" + ino + "x").c_str()));
  EXPECT_FALSE(IsJournalStream(fds[1], ino.c_str()));
  // Number parsers such as strtoull skip leading spaces and accept a plus sign, so the last two
  // strings fail only under a strict reading.
  for (const std::string& torn :
       {":" + ino, dev + ":", dev + "::" + ino, " " + dev + ":" + ino, "+" + dev + ":" + ino}) {
    EXPECT_FALSE(IsJournalStream(fds[1], torn.c_str())) << torn;
  }
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  // A well-formed value that names another pipe: Linux pipes share one device, so the inode has to
  // tell them apart.
  EXPECT_FALSE(IsJournalStream(other[1], (dev + ":" + ino).c_str()));
  for (int fd : {fds[0], fds[1], other[0], other[1]}) close(fd);
}

// Whether standard error is the journal is looked at as the first record is
// written, not when the logger is made: a run that logs nothing never looks.
TEST(Logger, LooksForTheJournalAtTheFirstRecord) {
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // Built from whatever standard error is in this run, so the match holds for a terminal, a file
  // or a pipe.
  const std::string stderr_stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // A new logger for each pass, so the second must find its own answer. The first pass also clears
  // any JOURNAL_STREAM inherited from the environment, which the second relies on.
  for (bool journal : {true, false}) {
    std::vector<std::string> lines;
    Logger logger = NewWith([] { return int64_t{0}; },
                            [&](std::string_view line) {
                              lines.emplace_back(line);
                              return 0;
                            },
                            Priority::kIfJournal);
    // Set only after NewWith returned: a logger that looked while being made would miss it.
    if (journal) setenv("JOURNAL_STREAM", stderr_stream.c_str(), 1);
    logger.Error("dial: refused", "failed to list systemd units");
    // Removed before the second record, whose prefix must still match the first: the answer is
    // kept, not looked up again.
    unsetenv("JOURNAL_STREAM");
    logger.Info("still the same stream");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.starts_with("<"), journal) << line;
    }
  }
}

}  // namespace
}  // namespace valmond::logging
