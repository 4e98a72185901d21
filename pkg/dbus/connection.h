// A client connection to a D-Bus peer over a Unix socket: connect,
// authenticate with EXTERNAL, optionally register with Hello, make method
// calls bounded by deadlines. All I/O is non-blocking and waits with poll(),
// so no step can outlast its deadline.
#ifndef VALMOND_PKG_DBUS_CONNECTION_H_
#define VALMOND_PKG_DBUS_CONNECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/dbus/error.h"
#include "pkg/dbus/wire.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::dbus {

class Connection {
 public:
  // Connects to the first usable alternative of `address` and authenticates;
  // with `hello`, registers on the bus too. `first`, when given, is sent
  // right after authenticating (behind Hello, without waiting for its reply,
  // which saves a round trip); its serial is first_serial(). Every step must
  // finish by `deadline`. On failure nothing is left open.
  static Result<Connection> Open(std::string_view address, bool hello, Deadline deadline,
                                 const MethodCall* first = nullptr);

  // The same over a socket that is already connected and non-blocking.
  static Result<Connection> OverSocket(sys::UniqueFd fd, bool hello, Deadline deadline,
                                       const MethodCall* first = nullptr);

  // Sends `call` without waiting for its reply; returns its serial.
  Result<uint32_t> Send(const MethodCall& call, Deadline deadline);

  // Waits for the reply to the call with `serial` until `deadline` (one that
  // has passed fails at once). Signals and other messages that arrive
  // meanwhile are passed over. An error reply becomes an Error with the
  // reply's first string argument, or else its name.
  Result<Message> AwaitReply(uint32_t serial, Deadline deadline);

  // Send, then AwaitReply.
  Result<Message> Call(const MethodCall& call, Deadline deadline);

  uint32_t first_serial() const { return first_serial_; }
  const std::string& unique_name() const { return unique_name_; }

 private:
  explicit Connection(sys::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> Authenticate(Deadline deadline);
  Result<void> CheckHelloReply(uint32_t serial, Deadline deadline);
  Result<std::string> ReadLine(Deadline deadline);
  Result<void> Write(std::string_view bytes, Deadline deadline);
  Result<Message> ReadMessage(Deadline deadline);
  // Fills `buffer` with exactly `size` bytes, taking what ReadLine left over
  // first.
  Result<void> ReadExactly(char* buffer, size_t size, Deadline deadline);
  Result<void> WaitFor(short events, Deadline deadline);

  sys::UniqueFd fd_;
  std::string leftover_;  // bytes read past the last authentication line
  uint32_t next_serial_ = 1;
  uint32_t first_serial_ = 0;
  bool closed_ = false;  // the peer closed the connection
  std::string unique_name_;
};

}  // namespace valmond::dbus

#endif  // VALMOND_PKG_DBUS_CONNECTION_H_
