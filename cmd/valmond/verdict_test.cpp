#include "cmd/valmond/verdict.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/updater.h"
#include "tests/support/case_name.h"

namespace valmond::plugin {
namespace {

struct JudgeCase {
  const char* name;
  std::string_view status;
  std::optional<int64_t> counter;
  uint64_t threshold;
  Verdict verdict;
};
VALMOND_PRINT_CASE_AS(JudgeCase, name)

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, FollowsTheTable) {
  const JudgeCase& c = GetParam();
  EXPECT_EQ(Judge(c.status, c.counter, c.threshold), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JudgeTest,
    ::testing::Values(JudgeCase{"active", "active", 0, 3, Verdict::kActive},
                      JudgeCase{"active_whatever_the_counter", "active", -1, 3, Verdict::kActive},
                      JudgeCase{"failing_first", "failed", 1, 3, Verdict::kFailingBelowThreshold},
                      JudgeCase{"failing_last_below", "failed", 2, 3,
                                Verdict::kFailingBelowThreshold},
                      JudgeCase{"declared", "failed", -1, 3, Verdict::kProblem},
                      JudgeCase{"never_seen_active", "inactive", -1, 3, Verdict::kProblem},
                      JudgeCase{"not_listed", "", -1, 3, Verdict::kProblem},
                      JudgeCase{"no_counter", "failed", std::nullopt, 3, Verdict::kProblem},
                      JudgeCase{"at_the_threshold", "failed", 3, 3, Verdict::kProblem},
                      JudgeCase{"past_a_lower_threshold", "failed", 7, 3, Verdict::kProblem},
                      JudgeCase{"threshold_zero", "failed", 4, 0, Verdict::kProblem},
                      JudgeCase{"threshold_one", "failed", -1, 1, Verdict::kProblem},
                      JudgeCase{"activating_is_not_active", "activating", -1, 3, Verdict::kProblem},
                      JudgeCase{"largest_counter", "failed", INT64_MAX, UINT64_MAX,
                                Verdict::kFailingBelowThreshold}),
    [](const auto& info) { return std::string(info.param.name); });

// The counting rule run over every sequence of probes up to a length, for
// each threshold, judged after every probe against the rule stated on its
// own: a unit is a problem when it is not active and not below its
// threshold, that is, unless it was seen active and has failed fewer than
// `threshold` times in a row since.
TEST(VerdictModelTest, NoInactiveUnitAtOrPastItsThresholdIsEverOk) {
  const std::vector<std::string_view> kStatuses = {"active", "failed", ""};
  constexpr size_t kLength = 7;
  for (uint64_t threshold : {0, 1, 2, 3}) {
    size_t sequences = 1;
    for (size_t i = 0; i < kLength; i++) sequences *= kStatuses.size();
    for (size_t seq = 0; seq < sequences; seq++) {
      internal::State state;
      internal::Updater updater(state, threshold);
      std::optional<uint64_t> failures_since_active;  // nullopt: never seen active
      std::string history;
      for (size_t step = 0, rest = seq; step < kLength; step++, rest /= kStatuses.size()) {
        std::string_view status = kStatuses[rest % kStatuses.size()];
        history += std::string(status.empty() ? "-" : status.substr(0, 1));
        updater.Update("u.service", status);
        bool active = status == "active";
        if (active) {
          failures_since_active = 0;
        } else if (failures_since_active) {
          ++*failures_since_active;
        }
        bool below = failures_since_active && *failures_since_active < threshold;
        bool problem = !active && !below;
        int64_t counter = state.Units.at("u.service");
        Verdict now = Judge(status, counter, threshold);
        ASSERT_EQ(now == Verdict::kProblem, problem)
            << "threshold " << threshold << ", probes " << history << ", counter " << counter;
        // What a check that cannot list the units keeps: the same verdict.
        ASSERT_EQ(JudgeStored(counter, threshold) == Verdict::kProblem, problem)
            << "stored: threshold " << threshold << ", probes " << history;
      }
    }
  }
}

}  // namespace
}  // namespace valmond::plugin
