/*
 * Checks the counting rule against a real State and captured log records. A table applies one
 * status to one stored counter; the later tests chain several updates, either through one Updater
 * or through a new one per step on the same State. What carries over between Updaters is the
 * counter in State, while the list of declared units starts empty with each of them.
 */
#include "cmd/valmond/internal/updater.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/valmond/internal/state.h"
#include "pkg/logging/capture_for_test.h"
#include "pkg/logging/logging.h"
#include "tests/support/case_name.h"

namespace valmond::internal {
namespace {

// The start of the below-threshold record, up to the field list that the test appends.
constexpr std::string_view kBelow =
    "INFO qel observed unit failure, but the number of consequent unit failures is still below "
    "the threshold";

// Points the shared Logger at a capture while a test runs, so that its records land in
// captured_.lines. TearDown puts a discarding logger back, because captured_ goes away with the
// fixture while Logger lives on.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger = captured_.Root(); }
  void TearDown() override { Logger = logging::Discard(); }

  logging::CapturedLines captured_;
};

// One row: the counter before, the input, and what must hold after a single Update. `logs` is
// separate from `declared` because a failure below the threshold writes a record too.
struct RuleCase {
  std::optional<int64_t> stored;  // nullopt: no entry
  const char* status;
  uint64_t threshold;
  int64_t want;
  bool declared;
  bool logs;
};

// "stored 2, failed, T 3": the case's inputs.
std::string Describe(const RuleCase& c) {
  return "stored " + (c.stored ? std::to_string(*c.stored) : std::string("none")) + ", " +
         (*c.status ? c.status : "unlisted") + ", T " + std::to_string(c.threshold);
}
[[maybe_unused]] void PrintTo(const RuleCase& c, std::ostream* os) { *os << Describe(c); }

class RuleTest : public UpdaterTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, AppliesTheRule) {
  const RuleCase& c = GetParam();
  State state;
  // With no entry stored, Update creates one at -1, so a first failure leaves -1 and a first
  // active gives 0.
  if (c.stored) state.Units["u"] = *c.stored;
  Updater updater = NewUpdater(state, c.threshold);
  updater.Update("u", c.status);
  EXPECT_EQ(state.Units.at("u"), c.want);
  EXPECT_EQ(updater.HasFailures(), c.declared);
  // One record at most: Update returns before logging for an active unit or a counter of -1, and
  // the two remaining paths log once each.
  EXPECT_EQ(captured_.lines.size(), c.logs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleTest,
    ::testing::Values(
        //        stored        status    T  new  declared logs
        RuleCase{std::nullopt, "active", 3, 0, false, false},
        RuleCase{std::nullopt, "failed", 3, -1, false, false},
        RuleCase{std::nullopt, "", 3, -1, false, false}, RuleCase{-1, "active", 3, 0, false, false},
        RuleCase{-1, "inactive", 3, -1, false, false}, RuleCase{5, "active", 3, 0, false, false},
        RuleCase{0, "failed", 3, 1, false, true}, RuleCase{1, "failed", 3, 2, false, true},
        RuleCase{2, "failed", 3, -1, true, true},
        RuleCase{3, "failed", 3, 4, false, true},  // past the threshold: keeps counting
        RuleCase{0, "failed", 1, -1, true, true},
        RuleCase{0, "failed", 0, 1, false, true},  // T = 0 never declares
        RuleCase{41, "failed", 0, 42, false, true},
        RuleCase{-5, "failed", 3, -4, false, true},  // below -1 is a count
        RuleCase{-5, "active", 3, 0, false, false},
        RuleCase{-2, "failed", UINT64_MAX, -1, true, true},  // -2 + 1 == 2^64 - 1
        RuleCase{INT64_MAX, "failed", 0, INT64_MIN, false, true},
        RuleCase{0, "Active", 3, 1, false, true}, RuleCase{0, "active ", 3, 1, false, true},
        RuleCase{0, "activating", 3, 1, false, true}),
    [](const auto& info) {
      return ::valmond::testing::CaseName(info.index, Describe(info.param));
    });

TEST_F(UpdaterTest, RecordsCarryUnitThresholdStatusInOrder) {
  State state{{{"a.service", 0}, {"b.service", 0}}};
  Updater updater = NewUpdater(state, 2);
  updater.Update("a.service", "failed");
  // An empty status counts as a failure. Here 1 + 1 equals the threshold of 2, so the declaring
  // path runs, whose record has no num_failures.
  updater.Update("a.service", "");
  ASSERT_EQ(captured_.lines.size(), 2u);
  EXPECT_EQ(
      captured_.lines[0],
      std::string(kBelow) +
          R"( {"unit": "a.service", "threshold": 2, "unit_status": "failed", "num_failures": 1})");
  EXPECT_EQ(
      captured_.lines[1],
      R"(INFO qel treat unit as failed {"unit": "a.service", "threshold": 2, "unit_status": ""})");
  // No update named b.service, so its counter must be untouched.
  EXPECT_EQ(state.Units.at("b.service"), 0);
}

TEST_F(UpdaterTest, WorkedSequenceWithThresholdThree) {
  State state;
  struct Step {
    const char* status;
    int64_t counter;
    bool failed_this_run;
    size_t records;
  };
  // A failure before any active leaves -1; after an active, failures give 1, 2 and then -1 with
  // the unit declared. The next failure is ignored until another active restarts the count.
  const Step steps[] = {{"failed", -1, false, 0}, {"active", 0, false, 0}, {"failed", 1, false, 1},
                        {"failed", 2, false, 1},  {"failed", -1, true, 1}, {"failed", -1, false, 0},
                        {"active", 0, false, 0}};
  for (const Step& step : steps) {
    // Records pile up in the capture, so they are dropped to let `records` count this step alone.
    captured_.lines.clear();
    Updater updater = NewUpdater(state, 3);  // one run each
    updater.Update("u.service", step.status);
    EXPECT_EQ(state.Units.at("u.service"), step.counter) << step.status;
    EXPECT_EQ(updater.HasFailures(), step.failed_this_run);
    EXPECT_EQ(captured_.lines.size(), step.records);
  }
}

// The threshold of 1 declares a on its first failure. The following active resets a's counter to 0
// but leaves the declared list as it is.
TEST_F(UpdaterTest, FailedFlagIsNeverCleared) {
  State state{{{"a", 0}}};
  Updater updater = NewUpdater(state, 1);
  updater.Update("a", "failed");
  updater.Update("a", "active");
  updater.Update("b", "active");
  EXPECT_TRUE(updater.HasFailures());
}

}  // namespace
}  // namespace valmond::internal
