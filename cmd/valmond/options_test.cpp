/*
 * Runs ParseOptions and UsageText on literal argument lists. Accepted unwraps a successful parse
 * for the tests of defaults and values, a table pairs rejected arguments with their messages, and
 * help requests have a test of their own. Messages and usage text are compared word for word, so a
 * change of wording in the parser or its option table needs the same change here.
 */
#include "cmd/valmond/options.h"

#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "tests/support/case_name.h"

namespace valmond {
namespace {

using Args = std::vector<std::string_view>;

// When the parse did not succeed, this records a test failure and returns default Options. The
// calling test then goes on, where std::get on the wrong alternative would throw.
Options Accepted(const Args& args) {
  ParseResult result = ParseOptions(args);
  EXPECT_TRUE(std::holds_alternative<Options>(result));
  return std::holds_alternative<Options>(result) ? std::get<Options>(result) : Options{};
}

TEST(ParseOptions, Defaults) {
  Options o = Accepted({});
  EXPECT_TRUE(o.units.empty());
  EXPECT_EQ(o.state_file, "/run/tarnwell/valmond-state.json");
  EXPECT_EQ(o.dbus_call_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.failure_threshold, 3u);
}

TEST(ParseOptions, ValuesWithEqualsOrNextArgument) {
  // Mixes both ways of giving a value. The path keeps its second =, -5s is taken as a value in
  // spite of its dash, and 0x10 is read as hexadecimal, giving 16.
  Options o = Accepted({"--units", "a,b", "--state-file=/x=y", "--dbus-call-timeout", "-5s",
                        "--failure-threshold=0x10"});
  EXPECT_EQ(o.units, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.state_file, "/x=y");
  EXPECT_EQ(o.dbus_call_timeout, std::chrono::seconds(-5));
  EXPECT_EQ(o.failure_threshold, 16u);
}

TEST(ParseOptions, NextArgumentIsUsedUpWhateverItHolds) {
  // The second argument is used up as the path, so it never sets the units. The same holds for --,
  // which does not end the options where a value is due.
  Options o = Accepted({"--state-file", "--units=a"});
  EXPECT_EQ(o.state_file, "--units=a");
  EXPECT_TRUE(o.units.empty());
  EXPECT_EQ(Accepted({"--state-file", "--"}).state_file, "--");
  // An = with nothing after it is an empty value, which replaces the default path; no further
  // argument is asked for.
  EXPECT_EQ(Accepted({"--state-file="}).state_file, "");
}

TEST(ParseOptions, PlainArgumentsAndTerminator) {
  // The plain arguments, the empty one and the lone - do not stop the reading, so --units=a among
  // them counts. Nothing after -- is looked at, or --bogus and -z would be rejected.
  Options o = Accepted({"x", "--units=a", "", "-", "y", "--", "--bogus", "-z"});
  EXPECT_EQ(o.units, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Accepted({"-test.v", "-test.run=x"}).units.empty());
}

TEST(ParseOptions, RepeatedOptions) {
  // Unit lists add up, and an empty one adds nothing; the other options keep their last value.
  Options o = Accepted({"--units=a", "--units=b,c", "--units=", "--failure-threshold=1",
                        "--failure-threshold=2", "--state-file=a", "--state-file=b"});
  EXPECT_EQ(o.units, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o.failure_threshold, 2u);
  EXPECT_EQ(o.state_file, "b");
  // An empty list still counts as the first occurrence, and a is then appended to it.
  EXPECT_EQ(Accepted({"--units=", "--units=a"}).units, (std::vector<std::string>{"a"}));
}

struct RejectCase {
  Args args;
  std::string message;
};
VALMOND_PRINT_CASE_AS(RejectCase, args)

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, Message) {
  ParseResult result = ParseOptions(GetParam().args);
  ASSERT_TRUE(std::holds_alternative<Rejection>(result));
  EXPECT_EQ(std::get<Rejection>(result).message, GetParam().message);
}

// The rows cover bad syntax, unknown names, short options, missing values and then bad values.
// Names must match in full and in case, so --unit and --Units are both unknown, and --bogus is
// refused before --help is reached. The \xc3\xa9 row shows that a whole UTF-8 character is quoted,
// not its first byte. 18446744073709551616 is 2^64, one more than a uint64_t can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectTest,
    ::testing::Values(
        RejectCase{{"---units"}, "bad flag syntax: ---units"},
        RejectCase{{"--=x"}, "bad flag syntax: --=x"},
        RejectCase{{"--unit=a"}, "unknown flag: --unit"},
        RejectCase{{"--Units=a"}, "unknown flag: --Units"},
        RejectCase{{"--bogus", "--help"}, "unknown flag: --bogus"},
        RejectCase{{"-units=a"}, "unknown shorthand flag: 'u' in -units=a"},
        RejectCase{{"-\xc3\xa9x"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9x"},
        RejectCase{{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
        RejectCase{{"-'"}, "unknown shorthand flag: '\\'' in -'"},
        RejectCase{{"--units"}, "flag needs an argument: --units"},
        RejectCase{{"x", "--state-file"}, "flag needs an argument: --state-file"},
        RejectCase{{"--failure-threshold=-1"},
                   "invalid argument \"-1\" for \"--failure-threshold\" flag: parsing \"-1\": "
                   "invalid syntax"},
        RejectCase{{"--failure-threshold", "18446744073709551616"},
                   "invalid argument \"18446744073709551616\" for \"--failure-threshold\" flag: "
                   "parsing \"18446744073709551616\": value out of range"},
        RejectCase{{"--dbus-call-timeout=5"},
                   "invalid argument \"5\" for \"--dbus-call-timeout\" flag: missing unit in "
                   "duration \"5\""},
        RejectCase{{"--dbus-call-timeout=5%d"},
                   "invalid argument \"5%d\" for \"--dbus-call-timeout\" flag: unknown unit "
                   "\"%d\" in duration \"5%d\""},
        RejectCase{{"--units=a\"b\t"},
                   "invalid argument \"a\\\"b\\t\" for \"--units\" flag: parse error on line 1, "
                   "column 2: bare \" in non-quoted-field"},
        RejectCase{{"--units=\n"}, "invalid argument \"\\n\" for \"--units\" flag: EOF"}),
    VALMOND_CASE_NAMES(args));

TEST(ParseOptions, HelpRequests) {
  // A group of letters that starts with h is enough, and --help may carry a value. In the last row
  // the help request comes before --bogus, which is therefore never rejected.
  for (Args args : {Args{"-h"}, Args{"-help"}, Args{"-hx"}, Args{"--help"}, Args{"--help=yes"},
                    Args{"--units=a", "-h", "--bogus"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(ParseOptions(args))) << args[0];
  }
  // A rejection before the help request wins.
  EXPECT_TRUE(std::holds_alternative<Rejection>(ParseOptions({"-x", "-h"})));
}

TEST(UsageText, ExactText) {
  // The units line ends without a default, because its table entry returns an empty string for it.
  EXPECT_EQ(UsageText("valmond"),
            "Usage of valmond:\n"
            "      --dbus-call-timeout duration   timeout for D-Bus calls (default 1m0s)\n"
            "      --failure-threshold uint       minimum consecutive failures for a probe to be "
            "considered failed after having succeeded (default 3)\n"
            "      --state-file string            path to a file where the intermediate state "
            "should be stored (default \"/run/tarnwell/valmond-state.json\")\n"
            "      --units strings                a comma separated list of systemd units whose "
            "state should be probed\n");
  // The program's name is printed as it was given, path included.
  EXPECT_TRUE(UsageText("./build/valmond").starts_with("Usage of ./build/valmond:\n      --dbus"));
}

}  // namespace
}  // namespace valmond
