/*
 * Checks the three option parsers against tables of inputs, and FormatDuration against a few fixed
 * durations. Each table row pairs a text with an std::expected, so one equality test covers both
 * accepted values and the exact wording of errors. Err wraps an error text for any of the tables,
 * and Syntax builds on it for integers. Changing a message, or the column it names, therefore
 * means changing rows here as well.
 */
#include "cmd/valmond/value_syntax.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>
#include "tests/support/case_name.h"

namespace valmond {
namespace {

using std::chrono::nanoseconds;
using List = std::vector<std::string>;

// want holds either the fields or the error text; a row with List{} expects success with no
// fields, which differs from List{""}, one empty field.
struct ListCase {
  std::string value;
  std::expected<List, std::string> want;
};
VALMOND_PRINT_CASE_AS(ListCase, value)

class UnitListTest : public ::testing::TestWithParam<ListCase> {};

// Comparing two std::expected values also fails when one holds a value and the other an error, so
// no separate check for success is needed.
TEST_P(UnitListTest, Parses) { EXPECT_EQ(ParseUnitList(GetParam().value), GetParam().want); }

// Returns std::unexpected rather than a finished std::expected, so that it converts to the want of
// each case type, whatever its value type.
std::unexpected<std::string> Err(std::string text) { return std::unexpected(std::move(text)); }

INSTANTIATE_TEST_SUITE_P(
    Table, UnitListTest,
    ::testing::Values(
        ListCase{"", List{}}, ListCase{"a", List{"a"}}, ListCase{"a,,b", List{"a", "", "b"}},
        ListCase{"a,", List{"a", ""}}, ListCase{",", List{"", ""}},
        ListCase{"a.service, b.service", List{"a.service", " b.service"}},
        ListCase{"\"a,b\",c", List{"a,b", "c"}},
        ListCase{"\"say \"\"hi\"\"\",x", List{"say \"hi\"", "x"}}, ListCase{"\"\"", List{""}},
        ListCase{"\"a\nb\",c\nd,e", List{"a\nb", "c"}}, ListCase{"\"a\r\nb\"", List{"a\nb"}},
        ListCase{"a,b\nc,d", List{"a", "b"}}, ListCase{"\n\na", List{"a"}},
        ListCase{"\r\na\r\n", List{"a"}}, ListCase{"a\r", List{"a"}},
        ListCase{"a\rb", List{"a\rb"}}, ListCase{"\"a\"\n", List{"a"}}, ListCase{"\n", Err("EOF")},
        ListCase{"\n\r\n\n", Err("EOF")},
        ListCase{"a\"b", Err("parse error on line 1, column 2: bare \" in non-quoted-field")},
        ListCase{"x,ab\"", Err("parse error on line 1, column 5: bare \" in non-quoted-field")},
        ListCase{"\n\nab\"", Err("parse error on line 3, column 3: bare \" in non-quoted-field")},
        ListCase{"\"a\"b",
                 Err("parse error on line 1, column 3: extraneous or missing \" in quoted-field")},
        ListCase{"\"abc",
                 Err("parse error on line 1, column 5: extraneous or missing \" in quoted-field")},
        ListCase{"x,\"a\nbc",
                 Err("record on line 1; parse error on line 2, column 3: extraneous or missing \" "
                     "in quoted-field")},
        ListCase{"\"a\nb\"c",
                 Err("record on line 1; parse error on line 2, column 2: extraneous or missing \" "
                     "in quoted-field")},
        ListCase{"\"a\nb\",c\"",
                 Err("record on line 1; parse error on line 2, column 5: bare \" in "
                     "non-quoted-field")}),
    VALMOND_CASE_NAMES(value));

struct DurationCase {
  std::string value;
  std::expected<nanoseconds, std::string> want;
};
VALMOND_PRINT_CASE_AS(DurationCase, value)

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

// The comparison is exact to the nanosecond, so rows with fractions also check that the parser
// cuts off rather than rounds up.
TEST_P(DurationTest, Parses) { EXPECT_EQ(ParseDuration(GetParam().value), GetParam().want); }

// The rows around 9223372036854775808ns mark both ends of the range: that magnitude is accepted
// with a minus sign and refused without one. The mixed row adds 7, 8000, 9000 and 1000 to reach
// 18007, using both micro characters. "1s " fails because the space is read as part of the unit.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationTest,
    ::testing::Values(DurationCase{"0", nanoseconds(0)}, DurationCase{"-0", nanoseconds(0)},
                      DurationCase{"+0", nanoseconds(0)}, DurationCase{"0s", nanoseconds(0)},
                      DurationCase{"-5s", nanoseconds(-5'000'000'000)},
                      DurationCase{"1h30m", nanoseconds(5'400'000'000'000)},
                      DurationCase{".5s", nanoseconds(500'000'000)},
                      DurationCase{"1.s", nanoseconds(1'000'000'000)},
                      DurationCase{"1.5s250ms", nanoseconds(1'750'000'000)},
                      DurationCase{"7ns8us9\xc2\xb5s1\xce\xbcs", nanoseconds(18'007)},
                      DurationCase{"2m", nanoseconds(120'000'000'000)},
                      DurationCase{"0.333333333333333333333s", nanoseconds(333'333'333)},
                      DurationCase{"9223372036854775807ns", nanoseconds(INT64_MAX)},
                      DurationCase{"-9223372036854775808ns", nanoseconds(INT64_MIN)},
                      DurationCase{"9223372036854775808ns",
                                   Err("invalid duration \"9223372036854775808ns\"")},
                      DurationCase{"2562048h", Err("invalid duration \"2562048h\"")},
                      DurationCase{"", Err("invalid duration \"\"")},
                      DurationCase{"-", Err("invalid duration \"-\"")},
                      DurationCase{".s", Err("invalid duration \".s\"")},
                      DurationCase{"s", Err("invalid duration \"s\"")},
                      DurationCase{"1s ", Err("unknown unit \"s \" in duration \"1s \"")},
                      DurationCase{"5", Err("missing unit in duration \"5\"")},
                      DurationCase{"1h5", Err("missing unit in duration \"1h5\"")},
                      DurationCase{"3d", Err("unknown unit \"d\" in duration \"3d\"")},
                      DurationCase{"3\xff", Err("unknown unit \"\\xff\" in duration \"3\\xff\"")}),
    VALMOND_CASE_NAMES(value));

struct UintCase {
  std::string value;
  std::expected<uint64_t, std::string> want;
};
VALMOND_PRINT_CASE_AS(UintCase, value)

class UintTest : public ::testing::TestWithParam<UintCase> {};

TEST_P(UintTest, Parses) { EXPECT_EQ(ParseUint64(GetParam().value), GetParam().want); }

// Puts v between the quotes unchanged, so it suits only values that quoting leaves as they are;
// the duration row with \xff shows one that is escaped.
std::unexpected<std::string> Syntax(const std::string& v) {
  return Err("parsing \"" + v + "\": invalid syntax");
}

// "08" and "0b2" fail because a digit reaches the base, and the signs in "-1" and "+3" fail
// because they are no digits at all. UINT64_MAX and the number after it are tried in decimal and
// in hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Table, UintTest,
    ::testing::Values(
        UintCase{"0", 0}, UintCase{"3", 3}, UintCase{"0x10", 16}, UintCase{"0XfF", 255},
        UintCase{"010", 8}, UintCase{"0o17", 15}, UintCase{"0O17", 15}, UintCase{"0b101", 5},
        UintCase{"0B1", 1}, UintCase{"1_000", 1000}, UintCase{"0x_1f", 31}, UintCase{"0_7", 7},
        UintCase{"00", 0}, UintCase{"18446744073709551615", UINT64_MAX},
        UintCase{"0xffffffffffffffff", UINT64_MAX},
        UintCase{"18446744073709551616",
                 Err("parsing \"18446744073709551616\": value out of range")},
        UintCase{"0x10000000000000000", Err("parsing \"0x10000000000000000\": value out of range")},
        UintCase{"", Syntax("")}, UintCase{"-1", Syntax("-1")}, UintCase{"+3", Syntax("+3")},
        UintCase{"08", Syntax("08")}, UintCase{"0x", Syntax("0x")}, UintCase{"0b2", Syntax("0b2")},
        UintCase{"_1", Syntax("_1")}, UintCase{"1_", Syntax("1_")},
        UintCase{"1__0", Syntax("1__0")}, UintCase{" 1", Syntax(" 1")},
        UintCase{"1.0", Syntax("1.0")}, UintCase{"3abc", Syntax("3abc")}),
    VALMOND_CASE_NAMES(value));

TEST(FormatDuration, ShortForms) {
  EXPECT_EQ(FormatDuration(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(nanoseconds(5'400'000'000'000)), "1h30m0s");
  // 1500 splits into 1 and 500, and the trailing zeros are dropped to leave 1.5. The output uses
  // U+00B5, though the parser takes U+03BC too.
  EXPECT_EQ(FormatDuration(nanoseconds(-1'500)), "-1.5\xc2\xb5s");
}

}  // namespace
}  // namespace valmond
