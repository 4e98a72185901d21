/*
 * Feeds DecodeUnits whole D-Bus replies built in memory, so that no bus is needed. The bytes go
 * through the wire decoder first and then to DecodeUnits, with or without a set of names to keep.
 * Good replies are checked for content, order and filtering; replies of the wrong type or with
 * malformed bytes must give an error and no partial list. The last test covers the limits of
 * DeadlineAfter.
 */
#include "cmd/valmond/list_units.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/units.h"
#include "pkg/dbus/error.h"
#include "pkg/dbus/message_builder_for_test.h"
#include "pkg/dbus/wire.h"
#include "tests/support/case_name.h"

namespace valmond {
namespace {

using dbus::testing::BuildReply;
using dbus::testing::BuildUnitsBody;
using dbus::testing::Bytes;

// Copies the bytes into a heap buffer because DecodeMessage takes ownership of one; the decoded
// records later point into the message's data. A message that cannot be decoded is returned as an
// error in the same form as one from DecodeUnits, so the tests check a single result.
dbus::Result<internal::Units> DecodeBytes(const std::string& bytes,
                                          const internal::UnitNames* keep = nullptr) {
  auto data = std::make_unique<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  auto message = dbus::DecodeMessage(std::move(data), bytes.size());
  if (!message) return std::unexpected(message.error());
  return DecodeUnits(std::move(*message), keep);
}

// The parameter is the byte order of the reply: true for big-endian.
class DecodeUnitsTest : public ::testing::TestWithParam<bool> {};

TEST_P(DecodeUnitsTest, RecordsInOrder) {
  bool big = GetParam();
  Bytes body(big);
  size_t array = body.BeginArray(8);
  // Each record starts on an 8-byte boundary, as D-Bus structs must, and its fields follow in the
  // order of the signature: six strings, an object path, the uint32 job id, the job type and the
  // job path.
  body.Align(8).Str("a.service").Str("A").Str("loaded").Str("failed").Str("failed").Str("");
  body.Str("/org/freedesktop/systemd1/unit/a_2eservice").U32(7).Str("start").Str("/job/7");
  body.Align(8).Str("b.socket").Str("B").Str("loaded").Str("active").Str("listening").Str("");
  body.Str("/org/freedesktop/systemd1/unit/b_2esocket").U32(0).Str("").Str("/");
  body.EndArray(array);
  auto units = DecodeBytes(BuildReply(big, 2, 1, "a(ssssssouso)", body.str()));
  ASSERT_TRUE(units) << units.error().text;
  ASSERT_EQ(units->records.size(), 2u);
  const internal::Unit& a = units->records[0];
  EXPECT_EQ(a.name, "a.service");
  EXPECT_EQ(a.active_state, "failed");
  EXPECT_EQ(a.sub_state, "failed");
  EXPECT_EQ(a.object_path, "/org/freedesktop/systemd1/unit/a_2eservice");
  EXPECT_EQ(a.job_id, 7u);
  EXPECT_EQ(a.job_type, "start");
  EXPECT_EQ(a.job_path, "/job/7");
  EXPECT_EQ(units->records[1].name, "b.socket");
  EXPECT_EQ(units->records[1].active_state, "active");
}

INSTANTIATE_TEST_SUITE_P(BothByteOrders, DecodeUnitsTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "big_endian" : "little_endian");
});

TEST(DecodeUnits, EmptyListing) {
  // The type is right and the array holds nothing, which is a success with no records, not an
  // error.
  auto units = DecodeBytes(BuildReply(false, 2, 1, "a(ssssssouso)", BuildUnitsBody(false, {})));
  ASSERT_TRUE(units) << units.error().text;
  EXPECT_TRUE(units->records.empty());
}

// The records point into bytes that Units owns, so a move has to carry that storage along with
// them. Reading the last of 5000 names after the move checks that it still points at live bytes.
TEST(DecodeUnits, ManyUnitsSurviveAMove) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; i++) names.push_back("unit-" + std::to_string(i) + ".service");
  auto units = DecodeBytes(BuildReply(false, 2, 1, "a(ssssssouso)", BuildUnitsBody(false, names)));
  ASSERT_TRUE(units);
  internal::Units moved = std::move(*units);
  ASSERT_EQ(moved.records.size(), names.size());
  EXPECT_EQ(moved.records[4999].name, "unit-4999.service");
}

TEST(DecodeUnits, KeepsOnlyTheNamedRecordsInTheirOrder) {
  // The wanted names are out of order and one matches no unit. The result follows the reply
  // instead: a.service twice, as it was sent, then c.service, and nothing for absent.service.
  std::vector<std::string> wanted = {"c.service", "a.service", "absent.service"};
  internal::UnitNames keep(wanted);
  auto units = DecodeBytes(
      BuildReply(false, 2, 1, "a(ssssssouso)",
                 BuildUnitsBody(false, {"a.service", "b.service", "a.service", "c.service", "d"})),
      &keep);
  ASSERT_TRUE(units) << units.error().text;
  std::vector<std::string_view> names;
  for (const internal::Unit& unit : units->records) names.push_back(unit.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"a.service", "a.service", "c.service"}));
}

// A reply's type and body, with the exact error text that DecodeUnits must give for them.
struct WrongCase {
  std::string signature;
  std::string body;
  std::string error;
};
VALMOND_PRINT_CASE_AS(WrongCase, signature)

class WrongReplyTest : public ::testing::TestWithParam<WrongCase> {};

TEST_P(WrongReplyTest, NoPartialList) {
  auto units = DecodeBytes(BuildReply(false, 2, 1, GetParam().signature, GetParam().body));
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().text, GetParam().error);
}

// Records nobody asked for are checked all the same.
TEST_P(WrongReplyTest, RefusedWhateverIsKept) {
  // No row holds a unit of this name, so the malformed rows must fail on records that would not
  // have been kept anyway.
  std::vector<std::string> wanted = {"other.service"};
  internal::UnitNames keep(wanted);
  auto units = DecodeBytes(BuildReply(false, 2, 1, GetParam().signature, GetParam().body), &keep);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().text, GetParam().error);
}

// The first three rows fail on the signature, before the body is read. The whole string is
// compared, so a valid list followed by one more string is refused too. The last two have the
// right type: a body cut to 40 bytes ends inside its first record, and 8 zero bytes after the
// array leave the reader short of the end.
INSTANTIATE_TEST_SUITE_P(
    Table, WrongReplyTest,
    ::testing::Values(
        WrongCase{"", "", "dbus: type mismatch: reply has type \"\", expected \"a(ssssssouso)\""},
        WrongCase{"a(ssssssous)", Bytes(false).U32(0).Align(8).str(),
                  "dbus: type mismatch: reply has type \"a(ssssssous)\", expected "
                  "\"a(ssssssouso)\""},
        WrongCase{"a(ssssssouso)s", BuildUnitsBody(false, {}) + Bytes(false, 8).Str("x").str(),
                  "dbus: type mismatch: reply has type \"a(ssssssouso)s\", expected "
                  "\"a(ssssssouso)\""},
        WrongCase{"a(ssssssouso)", BuildUnitsBody(false, {"a"}).substr(0, 40),
                  "dbus: malformed reply of type \"a(ssssssouso)\""},
        WrongCase{"a(ssssssouso)", BuildUnitsBody(false, {"a"}) + std::string(8, '\0'),
                  "dbus: malformed reply of type \"a(ssssssouso)\""}),
    VALMOND_CASE_NAMES(signature));

// Adding max() to the current time would overflow, so the result is clamped to Deadline::max().
// Negative timeouts are added as they are and give a deadline that has already passed.
TEST(DeadlineAfter, SaturatesAndGoesIntoThePast) {
  EXPECT_EQ(DeadlineAfter(std::chrono::nanoseconds::max()), dbus::Deadline::max());
  EXPECT_LE(DeadlineAfter(std::chrono::seconds(-5)), dbus::Clock::now());
  EXPECT_LE(DeadlineAfter(std::chrono::nanoseconds::min()), dbus::Clock::now());
}

}  // namespace
}  // namespace valmond
