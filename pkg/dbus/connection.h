// A client connection to a D-Bus peer over a Unix socket: connect,
// authenticate with EXTERNAL, optionally register with Hello, make method
// calls bounded by deadlines. All I/O is non-blocking and waits with poll(),
// so no step can outlast its deadline.
#ifndef VALMOND_PKG_DBUS_CONNECTION_H_
#define VALMOND_PKG_DBUS_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/dbus/error.h"
#include "pkg/dbus/wire.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::dbus {

class Connection {
 public:
  // Connects to the first usable alternative of `address` and authenticates;
  // with `hello`, registers on the bus too. `first`, when given, is sent
  // right after authenticating (behind Hello, without waiting for its reply,
  // which saves a round trip); its serial is first_serial(). `meanwhile`,
  // when given, runs as soon as `first` is sent, while the peer answers it
  // and Hello (it may run again for each address tried). Every step must
  // finish by `deadline`. On failure nothing is left open.
  static Result<Connection> Open(std::string_view address, bool hello, Deadline deadline,
                                 const MethodCall* first = nullptr,
                                 const std::function<void()>& meanwhile = {});

  // The same over a socket that is already connected and non-blocking.
  static Result<Connection> OverSocket(sys::UniqueFd fd, bool hello, Deadline deadline,
                                       const MethodCall* first = nullptr,
                                       const std::function<void()>& meanwhile = {});

  // Sends `call` without waiting for its reply; returns its serial.
  Result<uint32_t> Send(const MethodCall& call, Deadline deadline);

  // Waits for the reply to the call with `serial` until `deadline` (one that
  // has passed fails at once). Replies to our other calls that arrive first
  // are kept for their own AwaitReply, whatever order the peer answers in;
  // signals and other messages are passed over. An error reply becomes an
  // Error with the reply's first string argument, or else its name.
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
  // Appends `call` to `out` under the next serial; returns that serial.
  uint32_t Encode(const MethodCall& call, std::string* out);
  // Reads one message into one buffer of the size its header announces
  // (within the protocol's cap), whose pages are touched only as the bytes
  // arrive, so a peer that only declares a huge message costs little.
  Result<Message> ReadMessage(Deadline deadline);
  // Reads between 1 and `size` bytes into `buffer`, taking what was read
  // ahead first (past the authentication lines, or with a small read);
  // returns how many.
  Result<size_t> ReadSome(char* buffer, size_t size, Deadline deadline);
  // The same, from the socket itself.
  Result<size_t> ReadFromSocket(char* buffer, size_t size, Deadline deadline);
  // Fills `buffer` with exactly `size` bytes.
  Result<void> ReadExactly(char* buffer, size_t size, Deadline deadline);
  bool IsOurs(uint32_t serial) const;  // a serial we sent a call with
  bool HasEarlyReply(uint32_t serial) const;
  // Takes a reply to `serial` that arrived while another was awaited.
  std::optional<Message> TakeEarlyReply(uint32_t serial);
  Result<void> WaitFor(short events, Deadline deadline);

  sys::UniqueFd fd_;
  std::string leftover_;                // bytes read ahead, not yet taken
  std::vector<Message> early_replies_;  // at most one per call we sent
  uint32_t next_serial_ = 1;
  uint32_t first_serial_ = 0;
  bool closed_ = false;  // the peer closed the connection
  std::string unique_name_;
};

}  // namespace valmond::dbus

#endif  // VALMOND_PKG_DBUS_CONNECTION_H_
