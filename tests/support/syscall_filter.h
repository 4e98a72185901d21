// System call filters (seccomp) for tests that must show what the code does
// where a file system lacks a feature, or where another process acts at the
// worst moment. A filter stays with the thread that installs it, and with
// every thread and process it starts, so tests install them in a child
// (InChild) and never in the test process itself.
#ifndef VALMOND_TESTS_SUPPORT_SYSCALL_FILTER_H_
#define VALMOND_TESTS_SUPPORT_SYSCALL_FILTER_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace valmond::testing {

// The exit status a child gives where it cannot install a filter.
inline constexpr int kNoFilter = 78;

// Runs `body` in a child process; its return value, or 101 where it did not
// return.
int InChild(const std::function<int()>& body);

// Makes every call of system call `nr` fail with `err`. False if it cannot.
bool FailSystemCall(long nr, int err);

// Makes openat() with O_TMPFILE fail with EOPNOTSUPP, as on a file system
// without unnamed files. False if it cannot.
bool RefuseUnnamedFiles();

// Makes linkat() with AT_EMPTY_PATH fail with ENOENT, as kernels before
// 6.10 refuse it to a process without CAP_DAC_READ_SEARCH. False if it
// cannot.
bool RefuseLinkingDescriptors();

// From now on, each openat() with every bit of `flags` set is held while
// `before` runs on a thread of its own, given the call's directory and
// name, and then goes ahead: what `before` does to that name happens between
// whatever the code looked at and its open. False if it cannot.
bool BeforeEachOpen(int flags, std::function<void(int dir, const char* name)> before);

// From now on, each call of one of the system calls `nrs` is held while
// `before` runs on a thread of its own, given the call's number and
// arguments, and then goes ahead: `before` sees the files as they are just
// before the call. False if it cannot.
bool BeforeEachCall(const std::vector<long>& nrs,
                    std::function<void(long nr, const std::uint64_t* args)> before);

}  // namespace valmond::testing

#endif  // VALMOND_TESTS_SUPPORT_SYSCALL_FILTER_H_
