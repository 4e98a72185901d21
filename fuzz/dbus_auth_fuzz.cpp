// The client's side of a connection (authentication lines, Hello, one call
// and its reply) against a peer that sends arbitrary bytes and then closes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pkg/dbus/connection.h"
#include "pkg/dbus/error.h"
#include "pkg/sys/unique_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace valmond;
  if (size > 200000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  // Everything is sent before the client starts to read, in this one thread, so a full buffer
  // would block send for good. Large buffers, with the cap on size, leave room for the input.
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  for (size_t sent = 0; sent < size;) {
    ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  // Ends the stream after the last byte, so the client meets end of file instead of waiting;
  // fds[1] can still receive what the client writes.
  shutdown(fds[1], SHUT_WR);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto deadline = dbus::Clock::now() + std::chrono::seconds(2);
  auto connection = dbus::Connection::OverSocket(sys::UniqueFd(fds[0]), true, deadline);
  if (connection) {
    (void)connection->Call({"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "ListUnits"},
                           deadline);
  }
  // Only this end is closed by hand, as fds[0] went to a UniqueFd.
  close(fds[1]);
  return 0;
}
