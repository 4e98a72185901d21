// The D-Bus client's error: a text that says what failed.
#ifndef VALMOND_PKG_DBUS_ERROR_H_
#define VALMOND_PKG_DBUS_ERROR_H_

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace valmond::dbus {

// Calls that can fail return a Result<T>, and Fail gives the error half, which converts to a
// Result of any T, so `return Fail("...")` works whatever the function yields. Deadlines are
// points on the steady clock, which wall-clock changes do not move.
struct Error {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::string_view kDeadlineExceeded = "dbus: deadline exceeded";
inline constexpr std::string_view kEndOfStream = "dbus: unexpected EOF: connection closed by peer";

}  // namespace valmond::dbus

#endif  // VALMOND_PKG_DBUS_ERROR_H_
