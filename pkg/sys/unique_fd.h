// An owned file descriptor, closed when the owner goes away.
#ifndef VALMOND_PKG_SYS_UNIQUE_FD_H_
#define VALMOND_PKG_SYS_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace valmond::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor now and returns close()'s errno, or 0.
  int Close() {
    int fd = Release();
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  int fd_ = -1;
};

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_UNIQUE_FD_H_
