/*
 * Checks the sampler at made-up times, so that no test has to wait for a real window to end, and
 * the hash against fixed values. The sampler tests feed records to a fresh Sampler and look at
 * which or how many pass; the last test goes through two loggers derived from one root instead.
 */
#include "pkg/logging/sampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/core.h"
#include "pkg/logging/logging.h"

namespace valmond::logging {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

int CountWritten(Sampler& s, int level, std::string_view message, int records, int64_t t) {
  int written = 0;
  for (int i = 0; i < records; i++) written += s.Allow(level, message, t);
  return written;
}

TEST(Sampler, FirstHundredThenEveryHundredth) {
  Sampler s;
  std::vector<int> passed;
  for (int i = 1; i <= 450; i++) {
    if (s.Allow(0, "m", 5 * kSecond)) passed.push_back(i);
  }
  // The first 100, then the 200th, 300th and 400th; 450 records stop short of the 500th.
  ASSERT_EQ(passed.size(), 103u);
  EXPECT_EQ(passed[99], 100);
  EXPECT_EQ(passed[100], 200);
  EXPECT_EQ(passed[101], 300);
  EXPECT_EQ(passed[102], 400);
}

TEST(Sampler, LevelsAndMessagesCountApart) {
  Sampler s;
  // Of 250 records the first 100 and the 200th pass. A count shared between these calls would give
  // other totals from the second one on.
  EXPECT_EQ(CountWritten(s, 0, "m", 250, kSecond), 101);
  EXPECT_EQ(CountWritten(s, 2, "m", 250, kSecond), 101);
  EXPECT_EQ(CountWritten(s, 0, "other", 250, kSecond), 101);
}

TEST(Sampler, NewWindowAfterOneSecond) {
  Sampler s;
  int64_t start = 10 * kSecond;
  EXPECT_EQ(CountWritten(s, 0, "m", 150, start), 100);
  EXPECT_FALSE(s.Allow(0, "m", start + kSecond - 1));  // 151st, same window
  EXPECT_TRUE(s.Allow(0, "m", start + kSecond));       // opens a new window
  // The record that opened the window was its first, so 99 more use up the 100 and the next is
  // refused.
  EXPECT_EQ(CountWritten(s, 0, "m", 99, start + kSecond), 99);
  EXPECT_FALSE(s.Allow(0, "m", start + kSecond));
}

TEST(Sampler, MessagesInOneSlotShareACount) {
  // Find two messages whose hashes meet in one slot.
  std::string a = "m0", b;
  for (int i = 1; b.empty(); i++) {
    std::string candidate = "m" + std::to_string(i);
    if (Fnv1a32(candidate) % Sampler::kSlots == Fnv1a32(a) % Sampler::kSlots) b = candidate;
  }
  Sampler s;
  EXPECT_EQ(CountWritten(s, 0, a, 100, kSecond), 100);
  // The first record of `b` is the 101st of the slot.
  EXPECT_FALSE(s.Allow(0, b, kSecond));
}

TEST(Sampler, Fnv1aKnownValues) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(Sampler, SharedByDerivedLoggers) {
  int lines = 0;
  // The clock stands still, so the records of both loggers fall into one window.
  Logger root = NewWith([] { return kSecond; },
                        [&](std::string_view) {
                          lines++;
                          return 0;
                        });
  Logger a = root.WithName("a"), b = root.WithValues({{"k", "v"}});
  for (int i = 0; i < 125; i++) {
    a.Info("same");
    b.Info("same");
  }
  EXPECT_EQ(lines, 101);  // 250 records of one level and message
}

}  // namespace
}  // namespace valmond::logging
