#include "pkg/dbus/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/dbus/address.h"
#include "pkg/dbus/error.h"
#include "pkg/dbus/wire.h"
#include "pkg/sys/prefault.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/unique_fd.h"

namespace valmond::dbus {
namespace {

// Reads smaller than this read this much, so that a message's header, its
// rest and the messages after it take one read.
constexpr size_t kReadAhead = 4096;

constexpr size_t kMaxAuthLine = size_t{16} * 1024;
// A long message's pages are mapped in this much at a time, just ahead of
// the reads that fill them, instead of faulting in page by page; never
// further ahead, so that a message announced long but never sent holds no
// more memory than this.
constexpr size_t kPrefaultWindow = size_t{1} << 20;
constexpr auto kConnectRetryPause = std::chrono::milliseconds(10);

constexpr std::string_view kAuthFailed = "dbus: authentication failed";
constexpr std::string_view kAuthProtocol = "dbus: authentication protocol error";

// The uid travels in this form: "1000" becomes "31303030", the hex of its ASCII digits.
std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not turn into negative table indexes.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string ShownPath(const UnixAddress& address) {
  return address.abstract ? "@" + address.path : address.path;
}

// Rounds up, so that 0.3 ms left gives 1 and not 0, which WaitFor takes as a deadline that has
// passed. The cap at INT_MAX is there because poll takes an int.
int RemainingMillis(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
}

// Connects a non-blocking socket to `address` by `deadline`.
Result<sys::UniqueFd> Dial(const UnixAddress& address, Deadline deadline) {
  auto failure = [&](int err) {
    return Fail("dial unix " + ShownPath(address) + ": connect: " + sys::ErrnoText(err));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t offset = address.abstract ? 1 : 0;  // abstract names start with a NUL byte
  // Keeps a byte free for the NUL that ends a path; it comes from the zeroed sa. With the 108
  // bytes Linux gives sun_path, the longest path is 107 bytes.
  if (address.path.size() + offset >= sizeof sa.sun_path) return failure(ENAMETOOLONG);
  std::memcpy(sa.sun_path + offset, address.path.data(), address.path.size());
  // The length is part of an abstract name, so a trailing NUL counted here would name a different
  // socket. On Linux, where sun_path starts at offset 2, the path "/a" gives 2 + 2 + 1 = 5, and
  // the abstract name "/tmp/dbus-x" gives 2 + 1 + 11 = 14.
  socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + address.path.size() +
                               (address.abstract ? 0 : 1));

  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failure(errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return failure(err);
    // The listener's backlog is full: try again shortly.
    if (Clock::now() + kConnectRetryPause >= deadline) return Fail(std::string(kDeadlineExceeded));
    ::poll(nullptr, 0, int(kConnectRetryPause.count()));
  }
}

// A method return as it is; an error reply as an Error with its first
// string argument, or else its name.
Result<Message> AsResult(Message reply) {
  if (reply.type == MessageType::kMethodReturn) return reply;
  BodyReader body(reply);
  std::string_view text;
  // A signature such as "su" qualifies too, since just the first argument is read; "u" falls
  // through to the error name. The text is copied because reply ends with this function.
  if (reply.signature.starts_with('s') && body.ReadString(&text)) return Fail(std::string(text));
  return Fail(std::string(reply.error_name));
}

}  // namespace

Result<Connection> Connection::Open(std::string_view address, bool hello, Deadline deadline,
                                    const MethodCall* first,
                                    const std::function<void()>& meanwhile) {
  Error last{"dbus: empty address"};
  for (const Result<UnixAddress>& alternative : ParseAddress(address)) {
    if (!alternative) {
      last = alternative.error();
      continue;
    }
    auto fd = Dial(*alternative, deadline);
    if (!fd) {
      last = fd.error();
      continue;
    }
    return OverSocket(std::move(*fd), hello, deadline, first, meanwhile);
  }
  return std::unexpected(last);
}

Result<Connection> Connection::OverSocket(sys::UniqueFd fd, bool hello, Deadline deadline,
                                          const MethodCall* first,
                                          const std::function<void()>& meanwhile) {
  Connection connection(std::move(fd));
  if (auto auth = connection.Authenticate(deadline); !auth) return std::unexpected(auth.error());
  // Hello and the first call leave in one write.
  static constexpr MethodCall kHello{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "Hello"};
  std::string calls;
  uint32_t hello_serial = hello ? connection.Encode(kHello, &calls) : 0;
  if (first) connection.first_serial_ = connection.Encode(*first, &calls);
  if (auto written = connection.Write(calls, deadline); !written) {
    return std::unexpected(written.error());
  }
  if (first && meanwhile) meanwhile();
  if (hello) {
    if (auto registered = connection.CheckHelloReply(hello_serial, deadline); !registered) {
      return std::unexpected(registered.error());
    }
  }
  return connection;
}

Result<void> Connection::Authenticate(Deadline deadline) {
  // One write for the whole exchange: "AUTH" asks which mechanisms the peer
  // offers (its answer tells a peer without EXTERNAL from one that breaks
  // the protocol), then the EXTERNAL request and BEGIN. The first message
  // still waits for the OK, since systemd's private socket drops a message
  // that arrives in the same read as BEGIN.
  std::string uid = std::to_string(::geteuid());
  // The explicit length 7 keeps the leading NUL byte, which the protocol wants before the first
  // command; without it the string would end at that NUL and be empty.
  std::string request =
      std::string("\0AUTH\r\n", 7) + "AUTH EXTERNAL " + HexEncode(uid) + "\r\nBEGIN\r\n";
  if (auto sent = Write(request, deadline); !sent) return sent;
  auto offer = ReadLine(deadline);
  if (!offer) return std::unexpected(offer.error());
  if (*offer != "REJECTED" && !offer->starts_with("REJECTED ")) {
    return Fail(std::string(kAuthProtocol));
  }
  // The added space lets EXTERNAL match as a whole word at the end of the line too: "REJECTED
  // EXTERNAL" passes, "REJECTED EXTERNAL2" does not. A bare "REJECTED" fails here.
  if ((*offer + " ").find(" EXTERNAL ") == std::string::npos) return Fail(std::string(kAuthFailed));
  auto answer = ReadLine(deadline);
  if (!answer) return std::unexpected(answer.error());
  // Whatever follows OK, normally the server's GUID, is neither checked nor kept.
  if (answer->starts_with("OK ") || *answer == "OK") return {};
  if (*answer == "REJECTED" || answer->starts_with("REJECTED ")) {
    return Fail(std::string(kAuthFailed));
  }
  return Fail(std::string(kAuthProtocol));
}

Result<void> Connection::CheckHelloReply(uint32_t serial, Deadline deadline) {
  auto reply = AwaitReply(serial, deadline);
  if (!reply) return std::unexpected(reply.error());
  BodyReader body(*reply);
  std::string_view name;
  // The signature is compared as well because an object path has the same wire form as a string
  // and would read without complaint.
  if (reply->signature != "s" || !body.ReadString(&name)) {
    return Fail("dbus: type mismatch: Hello reply has type \"" + std::string(reply->signature) +
                "\", expected \"s\"");
  }
  unique_name_ = name;
  return {};
}

Result<uint32_t> Connection::Send(const MethodCall& call, Deadline deadline) {
  // Set by an end of stream on reading or by EPIPE or ECONNRESET on writing; later calls stop here
  // without using up a serial.
  if (closed_) return Fail("dbus: connection closed by user");
  std::string bytes;
  uint32_t serial = Encode(call, &bytes);
  if (auto written = Write(bytes, deadline); !written) return std::unexpected(written.error());
  return serial;
}

uint32_t Connection::Encode(const MethodCall& call, std::string* out) {
  uint32_t serial = next_serial_++;
  *out += EncodeMethodCall(call, serial);
  return serial;
}

Result<Message> Connection::AwaitReply(uint32_t serial, Deadline deadline) {
  if (Clock::now() >= deadline) return Fail(std::string(kDeadlineExceeded));
  if (std::optional<Message> early = TakeEarlyReply(serial)) return AsResult(std::move(*early));
  for (;;) {
    // Anyone on the bus may send us signals: a stream of them never ends
    // the wait, the deadline does.
    if (Clock::now() >= deadline) return Fail(std::string(kDeadlineExceeded));
    auto message = ReadMessage(deadline);
    if (!message) return message;
    bool is_reply =
        message->type == MessageType::kMethodReturn || message->type == MessageType::kError;
    if (!is_reply) continue;  // signals, calls to us, ...
    if (message->reply_serial == serial) return AsResult(std::move(*message));
    if (IsOurs(message->reply_serial) && !HasEarlyReply(message->reply_serial)) {
      early_replies_.push_back(std::move(*message));  // to one of our other calls
    }
  }
}

// With next_serial_ at 3, serials 1 and 2 are ours; 0 and 3 are not.
bool Connection::IsOurs(uint32_t serial) const { return serial != 0 && serial < next_serial_; }

bool Connection::HasEarlyReply(uint32_t serial) const {
  return std::any_of(early_replies_.begin(), early_replies_.end(),
                     [&](const Message& m) { return m.reply_serial == serial; });
}

std::optional<Message> Connection::TakeEarlyReply(uint32_t serial) {
  for (auto it = early_replies_.begin(); it != early_replies_.end(); ++it) {
    if (it->reply_serial != serial) continue;
    // Moved out before the erase, which destroys this slot or shifts later replies into it.
    Message reply = std::move(*it);
    early_replies_.erase(it);
    return reply;
  }
  return std::nullopt;
}

Result<Message> Connection::Call(const MethodCall& call, Deadline deadline) {
  // Needed here because Write tries to send before it looks at the deadline; without this check a
  // call that is already too late would still go out.
  if (Clock::now() >= deadline) return Fail(std::string(kDeadlineExceeded));
  auto serial = Send(call, deadline);
  if (!serial) return std::unexpected(serial.error());
  return AwaitReply(*serial, deadline);
}

Result<std::string> Connection::ReadLine(Deadline deadline) {
  for (;;) {
    size_t end = leftover_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = leftover_.substr(0, end);
      // Drops the line with its two end bytes; what follows stays for the next ReadLine, or for
      // ReadSome once messages begin.
      leftover_.erase(0, end + 2);
      return line;
    }
    // Bounds what a peer can make us hold without a line end. The check comes before a read of up
    // to 512 bytes, so the buffer can reach 16384 + 512 = 16896 bytes before this fails.
    if (leftover_.size() > kMaxAuthLine) return Fail(std::string(kAuthProtocol));
    char chunk[512];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      leftover_.append(chunk, size_t(n));
    } else if (n == 0) {
      closed_ = true;
      return Fail(std::string(kEndOfStream));
    } else if (errno == EAGAIN) {
      if (auto ready = WaitFor(POLLIN, deadline); !ready) return std::unexpected(ready.error());
    } else if (errno != EINTR) {
      return Fail("dbus: read: " + sys::ErrnoText(errno));
    }
  }
}

Result<void> Connection::Write(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // (cppcheck takes callers' temporaries to die before this call returns)
    // cppcheck-suppress [danglingTemporaryLifetime, invalidLifetime]
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A send may take just part of the bytes; the loop goes on with the rest. MSG_NOSIGNAL makes a
    // closed peer show up as EPIPE instead of a SIGPIPE.
    if (n >= 0) {
      bytes.remove_prefix(size_t(n));
    } else if (errno == EAGAIN) {
      if (auto ready = WaitFor(POLLOUT, deadline); !ready) return ready;
    } else if (errno != EINTR) {
      int err = errno;
      if (err == EPIPE || err == ECONNRESET) closed_ = true;
      return Fail("dbus: write: " + sys::ErrnoText(err));
    }
  }
  return {};
}

Result<Message> Connection::ReadMessage(Deadline deadline) {
  char header[kFixedHeaderSize];
  if (auto got = ReadExactly(header, sizeof header, deadline); !got) {
    return std::unexpected(got.error());
  }
  // Comes before the allocation, so a length refused here costs no memory.
  auto length = MessageLength(header);
  if (!length) return std::unexpected(length.error());
  // Nothing is copied as it fills.
  auto data = std::make_unique_for_overwrite<char[]>(*length);
  std::memcpy(data.get(), header, sizeof header);
  // The announced length counts the header, which is already in place. If 2.5 MiB remain, they are
  // filled in windows of 1 MiB, 1 MiB and 0.5 MiB.
  for (size_t done = sizeof header; done < *length;) {
    size_t window = std::min(*length - done, kPrefaultWindow);
    sys::PrefaultForWriting(data.get() + done, window);
    if (auto got = ReadExactly(data.get() + done, window, deadline); !got) {
      return std::unexpected(got.error());
    }
    done += window;
  }
  return DecodeMessage(std::move(data), *length);
}

Result<size_t> Connection::ReadSome(char* buffer, size_t size, Deadline deadline) {
  if (leftover_.empty() && size < kReadAhead) {
    // A header or a small message: what else has come (the rest of the
    // message, the next ones) is taken in the same read.
    leftover_.resize(kReadAhead);
    auto n = ReadFromSocket(leftover_.data(), leftover_.size(), deadline);
    leftover_.resize(n ? *n : 0);
    if (!n) return n;
  }
  if (!leftover_.empty()) {
    size_t n = std::min(size, leftover_.size());
    std::memcpy(buffer, leftover_.data(), n);
    leftover_.erase(0, n);
    return n;
  }
  return ReadFromSocket(buffer, size, deadline);
}

Result<size_t> Connection::ReadFromSocket(char* buffer, size_t size, Deadline deadline) {
  for (;;) {
    // Checked at every read, not only when one would block: a peer that
    // keeps the socket full never lets it block.
    if (Clock::now() >= deadline) return Fail(std::string(kDeadlineExceeded));
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n > 0) return size_t(n);
    if (n == 0) {
      closed_ = true;
      return Fail(std::string(kEndOfStream));
    }
    if (errno == EAGAIN) {
      if (auto ready = WaitFor(POLLIN, deadline); !ready) return std::unexpected(ready.error());
    } else if (errno != EINTR) {
      return Fail("dbus: read: " + sys::ErrnoText(errno));
    }
  }
}

Result<void> Connection::ReadExactly(char* buffer, size_t size, Deadline deadline) {
  for (size_t got = 0; got < size;) {
    auto n = ReadSome(buffer + got, size - got, deadline);
    if (!n) return std::unexpected(n.error());
    got += *n;
  }
  return {};
}

Result<void> Connection::WaitFor(short events, Deadline deadline) {
  for (;;) {
    // Worked out anew in each round, so a signal that interrupts poll does not lengthen the wait.
    // A poll that times out also comes back here, and the check below reports it.
    int timeout = RemainingMillis(deadline);
    if (timeout == 0) return Fail(std::string(kDeadlineExceeded));
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};  // ready, or an error the next read or write reports
    if (n < 0 && errno != EINTR) return Fail("dbus: poll: " + sys::ErrnoText(errno));
  }
}

}  // namespace valmond::dbus
