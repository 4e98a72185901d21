#include "pkg/sys/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/require.h"

namespace valmond::sys {
namespace {

// "" where the kernel can populate pages for writing (Linux 5.14 and later).
std::string MissingPopulateWrite() {
  const size_t page = size_t(::getpagesize());
  void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return "needs an anonymous mapping";
  bool supported = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
  ::munmap(probe, page);
  return supported ? "" : "needs MADV_POPULATE_WRITE (Linux 5.14)";
}

// Which pages of a fresh anonymous mapping are present after prefaulting a
// span of it: those wholly inside the span, and no others.
TEST(PrefaultTest, MapsInThePagesWhollyInsideTheSpan) {
  VALMOND_NEEDS(MissingPopulateWrite());
  const size_t page = size_t(::getpagesize());
  const size_t pages = 8;
  void* mapped =
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<char*>(mapped);
  std::vector<unsigned char> present(pages);
  ASSERT_EQ(::mincore(base, pages * page, present.data()), 0);
  for (size_t i = 0; i < pages; i++) ASSERT_EQ(present[i] & 1, 0) << "page " << i;

  // From the middle of page 1 to the middle of page 6: pages 2 to 5.
  PrefaultForWriting(base + page + page / 2, 5 * page);

  ASSERT_EQ(::mincore(base, pages * page, present.data()), 0);
  for (size_t i = 0; i < pages; i++) {
    EXPECT_EQ(present[i] & 1, (i >= 2 && i <= 5) ? 1 : 0) << "page " << i;
  }
  ::munmap(mapped, pages * page);
}

TEST(PrefaultTest, SpansWithinOnePageAreLeftAlone) {
  const size_t page = size_t(::getpagesize());
  void* mapped =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<char*>(mapped);
  PrefaultForWriting(base + 1, page - 1);
  PrefaultForWriting(base + page / 2, page);
  PrefaultForWriting(base, 0);
  unsigned char present[2] = {};
  ASSERT_EQ(::mincore(base, 2 * page, present), 0);
  EXPECT_EQ(present[0] & 1, 0);
  EXPECT_EQ(present[1] & 1, 0);
  ::munmap(mapped, 2 * page);
}

}  // namespace
}  // namespace valmond::sys
