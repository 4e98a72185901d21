#include "pkg/sys/write_all.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/syscall_filter.h"

namespace valmond::sys {
namespace {

// What a durable write does where the synchronous write is refused as it
// may be: by a kernel or C library without it, by an interruption before it
// began, or for a reason that fails the write itself.
struct RefusedCase {
  const char* name;
  int refused_with;  // 0: not refused
  int write_err;
  bool flushed_apart;  // by fsync after a plain write
};

class WriteDurablyTest : public ::valmond::testing::ScratchDirTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(WriteDurablyTest, WritesEverythingAndFlushesIt) {
  const RefusedCase& c = GetParam();
  const std::string path = Path("f");
  const std::string text(10000, 'v');
  int status = ::valmond::testing::InChild([&] {
    std::atomic<int> fsyncs = 0;
    if ((c.refused_with != 0 &&
         !::valmond::testing::FailSystemCall(SYS_pwritev2, c.refused_with)) ||
        !::valmond::testing::BeforeEachCall({SYS_fsync, SYS_fdatasync},
                                            [&](long, const std::uint64_t*) { fsyncs++; })) {
      return ::valmond::testing::kNoFilter;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    DurableWrite written = WriteDurably(fd, text);
    ::close(fd);
    if (written.write_err != c.write_err || written.flush_err != 0) return 1;
    if ((fsyncs > 0) != c.flushed_apart) return 2;
    return 0;
  });
  ASSERT_NE(status, ::valmond::testing::kNoFilter) << "cannot install a system call filter here";
  EXPECT_EQ(status, 0) << "1: not the failure expected; 2: flushed apart, or not";
  if (c.write_err == 0) {
    EXPECT_EQ(::valmond::testing::ReadFileOr(path), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, WriteDurablyTest,
                         ::testing::Values(RefusedCase{"in_one_call", 0, 0, false},
                                           RefusedCase{"flag_unknown", EOPNOTSUPP, 0, true},
                                           RefusedCase{"no_such_call", ENOSYS, 0, true},
                                           RefusedCase{"interrupted", EINTR, 0, true},
                                           RefusedCase{"no_space", ENOSPC, ENOSPC, false}),
                         VALMOND_CASE_NAMES(name));

}  // namespace
}  // namespace valmond::sys
