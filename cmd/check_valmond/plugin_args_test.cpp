/*
 * Checks how TakePluginArgs divides a command line: a table of timeout forms run through one
 * parameterized test, then single tests for bare words and for the version and help flags. No unit
 * is probed; only the returned value or error text is compared.
 */
#include "cmd/check_valmond/plugin_args.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/case_name.h"

namespace valmond::plugin {
namespace {

struct TimeoutCase {
  const char* name;
  std::vector<std::string_view> args;
  // One string serves both outcomes, so a row expects success or failure by its text alone.
  std::string want;                    // the seconds, or the UNKNOWN text
  std::vector<std::string_view> left;  // for valmond
};
VALMOND_PRINT_CASE_AS(TimeoutCase, name)

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, IsTakenWhereverItStands) {
  const TimeoutCase& c = GetParam();
  auto taken = TakePluginArgs(c.args);
  EXPECT_EQ(taken ? std::to_string(taken->timeout) : taken.error(), c.want);
  // A refused line has no result to look into, so the left column of a failing row is not
  // compared.
  if (taken) {
    EXPECT_EQ(taken->valmond, c.left);
  }
}

// Failing rows append the refused text in quotes. It is the value alone, without its option:
// "-t-5" reports "-5", and a lone "-t" reports an empty pair of quotes.
const std::string kBad = "-t needs a whole number of seconds from 1 to 2147483647, not ";

// The rows cover both ends of the range, 0 and 2147483648 being the nearest values refused. When
// the option is repeated the later value replaces the earlier, so "-t 5 -t7" gives 7.
INSTANTIATE_TEST_SUITE_P(
    Forms, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"none", {"--units=a"}, "50", {"--units=a"}},
        TimeoutCase{"nothing_at_all", {}, "50", {}},
        TimeoutCase{"separate", {"-t", "75", "--units=a"}, "75", {"--units=a"}},
        TimeoutCase{"joined", {"-t75", "--units=a"}, "75", {"--units=a"}},
        TimeoutCase{"long", {"--timeout=9", "--units=a"}, "9", {"--units=a"}},
        TimeoutCase{"leading_zeros", {"-t", "0007"}, "7", {}},
        TimeoutCase{"largest", {"-t", "2147483647"}, "2147483647", {}},
        TimeoutCase{"after_valmonds", {"--units=a", "-t", "5"}, "5", {"--units=a"}},
        TimeoutCase{"long_separate", {"--units=a", "--timeout", "8"}, "8", {"--units=a"}},
        // A value of valmond's is never taken for the plugin's option.
        TimeoutCase{"a_value_that_looks_like_it",
                    {"--units", "-t5", "-state-file", "--timeout=3", "-t", "9"},
                    "9",
                    {"--units", "-t5", "-state-file", "--timeout=3"}},
        TimeoutCase{"last_one_holds", {"-t", "5", "-t7"}, "7", {}},
        TimeoutCase{"zero", {"-t", "0"}, kBad + "\"0\"", {}},
        TimeoutCase{"too_large", {"-t", "2147483648"}, kBad + "\"2147483648\"", {}},
        TimeoutCase{
            "huge", {"-t", "99999999999999999999999"}, kBad + "\"99999999999999999999999\"", {}},
        TimeoutCase{"not_a_number", {"-t", "5s"}, kBad + "\"5s\"", {}},
        TimeoutCase{"negative", {"-t-5"}, kBad + "\"-5\"", {}},
        TimeoutCase{"missing", {"-t"}, kBad + "\"\"", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginArgsTest, ABareWordIsRefused) {
  auto taken = TakePluginArgs({"-t", "5", "web.service", "--units=a"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            "options rejected: unexpected argument \"web.service\"; name the units with --units=");
  // The same word is accepted here because it follows --units, which takes it as its value.
  EXPECT_TRUE(TakePluginArgs({"--units", "web.service"}));
}

TEST(PluginArgsTest, VersionAndHelpAnywhere) {
  // Neither flag stops the pass, so both are set and --units=a is still handed on; which one wins
  // is left to the caller.
  auto taken = TakePluginArgs({"--units=a", "-V", "--help"});
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->version);
  EXPECT_TRUE(taken->help);
  EXPECT_EQ(taken->valmond, std::vector<std::string_view>{"--units=a"});
  taken = TakePluginArgs({"-h"});
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->version);
  EXPECT_TRUE(taken->help);
}

}  // namespace
}  // namespace valmond::plugin
