// For tests: a peer at the other end of a Unix socket that follows a
// script written by hand, to produce what no well-behaved daemon sends.
#ifndef VALMOND_PKG_DBUS_SCRIPTED_PEER_FOR_TEST_H_
#define VALMOND_PKG_DBUS_SCRIPTED_PEER_FOR_TEST_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace valmond::dbus::testing {

// One end of a connection, as the scripted peer sees it.
class PeerSide {
 public:
  explicit PeerSide(int fd) : fd_(fd) {}

  // Reads up to and including the next "\r\n"; "" if the client closed.
  std::string Line() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1) {
      line.push_back(c);
      if (line.ends_with("\r\n")) return line;
    }
    return "";
  }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }
  // Ends the connection as the peer.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

  // Plays the server's side of a successful EXTERNAL exchange.
  void AcceptAuth() {
    Line();  // "\0AUTH"
    Send("REJECTED EXTERNAL\r\n");
    Line();  // "AUTH EXTERNAL ..."
    Line();  // "BEGIN"
    Send("OK 0123456789abcdef0123456789abcdef\r\n");
  }
  // Reads one whole message from the client into last_call; returns its
  // serial (0 if the client closed).
  uint32_t ReadCall() {
    std::string header = Exactly(16);
    if (header.size() < 16) return 0;
    // In the byte order the message's first byte names, whatever the
    // machine's own.
    bool big = header[0] == 'B';
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) {
        auto byte = static_cast<unsigned char>(header[at + (big ? i : 3 - i)]);
        v = (v << 8) | byte;
      }
      return v;
    };
    size_t total = ((16 + u32(12) + 7) / 8) * 8 + u32(4);
    last_call = header + Exactly(total - 16);
    return u32(8);
  }

  std::string last_call;

 private:
  std::string Exactly(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return out.substr(0, got);
      got += size_t(r);
    }
    return out;
  }

  int fd_;
};

// A listening socket whose single connection runs `script` on a thread;
// with `abstract`, bound to an abstract name (exactly its bytes, no NUL)
// instead of a path.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(PeerSide&)> script, bool abstract = false)
      : abstract_(abstract) {
    char tmpl[] = "/tmp/valmond-peer.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/socket";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t length = sizeof sa;
    if (abstract) {
      std::memcpy(sa.sun_path + 1, path_.data(), path_.size());
      length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path_.size());
    } else {
      std::strcpy(sa.sun_path, path_.c_str());
    }
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), length), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, script] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      PeerSide peer(fd);
      script(peer);
      // Hold the connection until the client is done with it.
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  std::string address() const { return (abstract_ ? "unix:abstract=" : "unix:path=") + path_; }
  const std::string& path() const { return path_; }

 private:
  bool abstract_;
  std::string dir_, path_;
  int listener_;
  std::thread thread_;
};

}  // namespace valmond::dbus::testing

#endif  // VALMOND_PKG_DBUS_SCRIPTED_PEER_FOR_TEST_H_
