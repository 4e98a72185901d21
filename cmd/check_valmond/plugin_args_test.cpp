/*
 * Runs TakeTimeout over a table of argument lists. Each row gives the list, the expected result as
 * text and what must remain of the list; one parameterised test checks them, and the row's name
 * becomes the test's name.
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
  std::string want;                    // the seconds, or the UNKNOWN text
  std::vector<std::string_view> left;  // for valmond
};
VALMOND_PRINT_CASE_AS(TimeoutCase, name)

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, IsTakenFromTheFrontOnly) {
  const TimeoutCase& c = GetParam();
  // A copy, since TakeTimeout erases from the list it is given and the row is const.
  std::vector<std::string_view> args = c.args;
  auto taken = TakeTimeout(&args);
  // Success and rejection share one text column, so a number where a rejection is due fails here
  // too.
  EXPECT_EQ(taken ? std::to_string(*taken) : taken.error(), c.want);
  // The remainder is compared on success only; the empty lists in the rejected rows are not
  // checked.
  if (taken) {
    EXPECT_EQ(args, c.left);
  }
}

// Spelled out a second time, so a change of the wording in Seconds must be made here too. Each
// rejected row appends its value in quotes.
const std::string kBad = "-t needs a whole number of seconds from 1 to 2147483647, not ";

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
        TimeoutCase{"only_first", {"--units=a", "-t", "5"}, "50", {"--units=a", "-t", "5"}},
        TimeoutCase{"zero", {"-t", "0"}, kBad + "\"0\"", {}},
        TimeoutCase{"too_large", {"-t", "2147483648"}, kBad + "\"2147483648\"", {}},
        TimeoutCase{
            "huge", {"-t", "99999999999999999999999"}, kBad + "\"99999999999999999999999\"", {}},
        TimeoutCase{"not_a_number", {"-t", "5s"}, kBad + "\"5s\"", {}},
        TimeoutCase{"negative", {"-t-5"}, kBad + "\"-5\"", {}},
        TimeoutCase{"missing", {"-t"}, kBad + "\"\"", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace valmond::plugin
