// The client against scripted peers: each test plays the peer's side of the
// socket by hand, to produce what no well-behaved daemon sends.
#include "pkg/dbus/connection.h"

#include <gtest/gtest.h>
#include <chrono>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "pkg/dbus/error.h"
#include "pkg/dbus/message_builder_for_test.h"
#include "pkg/dbus/scripted_peer_for_test.h"
#include "pkg/dbus/wire.h"
#include "tests/support/case_name.h"

namespace valmond::dbus {
namespace {

using namespace std::chrono_literals;
using testing::BuildMessage;
using testing::BuildReply;
using testing::Bytes;
using testing::PeerSide;
using testing::ScriptedPeer;

// The scripts answer by serial and do not look at what was asked, so one fixed call serves them
// all; FirstCallTest alone searches the received bytes for the name "ListUnits".
const MethodCall kListUnits{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "ListUnits"};

// Deadlines are points in time, not durations: the clock runs from the moment In() is evaluated,
// so each step that should get its full time needs an In() of its own.
Deadline In(Clock::duration d) { return Clock::now() + d; }

// Opens a connection (no Hello) to `peer` and makes one call; returns the
// reply's signature, or the error text prefixed with "error: ".
std::string CallOnce(const ScriptedPeer& peer, Clock::duration timeout = 2s) {
  // Opening has its own two seconds; `timeout` bounds the call alone, so a short one cannot run
  // out during authentication.
  auto connection = Connection::Open(peer.address(), false, In(2s));
  if (!connection) return "error: " + connection.error().text;
  auto reply = connection->Call(kListUnits, In(timeout));
  if (!reply) return "error: " + reply.error().text;
  return std::string(reply->signature);
}

// `script` plays the peer's whole side of one connection. `want` is what CallOnce returns for it:
// the reply's signature when the exchange succeeds, otherwise the prefixed error, whether opening
// or the call failed.
struct AuthCase {
  const char* what;
  std::function<void(PeerSide&)> script;
  std::string want;
};
VALMOND_PRINT_CASE_AS(AuthCase, what)

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthTest, Outcome) {
  ScriptedPeer peer(GetParam().script);
  EXPECT_EQ(CallOnce(peer), GetParam().want);
}

// The client writes AUTH, AUTH EXTERNAL and BEGIN at once and then reads two answers: the list of
// mechanisms and the verdict on EXTERNAL. Each row breaks off or varies one of these, or the reply
// after them. In the row with the endless line, 100000 bytes come without a line end, and ReadLine
// gives up once it holds more than 16384.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthTest,
    ::testing::Values(AuthCase{"external not offered",
                               [](PeerSide& p) {
                                 p.Line();
                                 // The offer is searched for " EXTERNAL " with a space on both
                                 // sides, so it must appear as a whole word. It is missing here,
                                 // and the client fails on this first answer without reading a
                                 // second.
                                 p.Send("REJECTED ANONYMOUS DBUS_COOKIE_SHA1\r\n");
                               },
                               "error: dbus: authentication failed"},
                      AuthCase{"external rejected",
                               [](PeerSide& p) {
                                 p.Line();
                                 p.Send("REJECTED EXTERNAL\r\n");
                                 p.Line();
                                 // The same text means something else the second time: the first
                                 // was the offer, which includes EXTERNAL and lets the client go
                                 // on, while this one answers the EXTERNAL request and refuses it.
                                 p.Send("REJECTED EXTERNAL\r\n");
                               },
                               "error: dbus: authentication failed"},
                      AuthCase{"garbage first answer",
                               [](PeerSide& p) {
                                 p.Line();
                                 // A first answer that does not start with the word REJECTED is no
                                 // offer at all, so it counts as a broken protocol and not as a
                                 // refusal.
                                 p.Send("HTTP/1.1 400 Bad Request\r\n");
                               },
                               "error: dbus: authentication protocol error"},
                      AuthCase{"error instead of ok",
                               [](PeerSide& p) {
                                 p.Line();
                                 p.Send("REJECTED EXTERNAL\r\n");
                                 p.Line();
                                 p.Send("ERROR\r\n");
                               },
                               "error: dbus: authentication protocol error"},
                      // No server GUID after OK: taken as it stands.
                      AuthCase{"bare ok",
                               [](PeerSide& p) {
                                 p.Line();
                                 p.Send("REJECTED EXTERNAL\r\n");
                                 p.Line();
                                 // BEGIN is already on its way, since the client does not wait for
                                 // OK before sending it. It is taken here so that ReadCall starts
                                 // at the first byte of the message.
                                 p.Line();
                                 p.Send("OK\r\n");
                                 uint32_t serial = p.ReadCall();
                                 p.Send(BuildReply(false, 1, serial, "s",
                                                   Bytes(false).Str("listed").str()));
                               },
                               "s"},
                      AuthCase{"endless line",
                               [](PeerSide& p) { p.Send(std::string(100000, 'R')); },
                               "error: dbus: authentication protocol error"},
                      AuthCase{"close during auth",
                               [](PeerSide& p) {
                                 p.Line();
                                 p.Close();
                               },
                               "error: dbus: unexpected EOF: connection closed by peer"},
                      AuthCase{"close before reply",
                               [](PeerSide& p) {
                                 p.AcceptAuth();
                                 p.ReadCall();
                                 // Authentication has succeeded by now, so this end of stream is
                                 // met while AwaitReply reads a message header, not in ReadLine as
                                 // in the row before; both report it with the same text.
                                 p.Close();
                               },
                               "error: dbus: unexpected EOF: connection closed by peer"}),
    VALMOND_CASE_NAMES(what));

TEST(Connection, PeerThatNeverAnswersHitsTheConnectDeadline) {
  // The script takes one line and sends nothing, so ReadLine waits in poll() until the deadline.
  // The peer's socket has to stay open after the script returns, as an end of stream would give a
  // different error.
  ScriptedPeer peer([](PeerSide& p) { p.Line(); });
  auto start = Clock::now();
  auto connection = Connection::Open(peer.address(), false, In(200ms));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text, "dbus: deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);
}

// Dial retries connect() for EINTR and for a full backlog (EAGAIN) only. A missing path fails at
// once, well before the one second is over.
TEST(Connection, MissingSocketNamesPathAndReason) {
  auto connection = Connection::Open("unix:path=/nonexistent/bus", false, In(1s));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text,
            "dial unix /nonexistent/bus: connect: no such file or directory");
}

TEST(Connection, FirstUsableAlternativeIsTaken) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t serial = p.ReadCall();
    p.Send(BuildReply(false, 1, serial, "", ""));
  });
  // An alternative that cannot be used or connected to is passed over, and its error is reported
  // only if no later one connects. Once a socket is connected the choice is final: a failure in
  // authentication is returned without trying the next.
  auto connection =
      Connection::Open("tcp:host=x;unix:path=/nonexistent;" + peer.address(), false, In(2s));
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_TRUE(connection->Call(kListUnits, In(2s)));
}

TEST(Connection, BigEndianReplyAfterSignalsAndStrayReplies) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t serial = p.ReadCall();
    // A thousand signals (type 4) in alternating byte orders: each message has to be decoded by
    // its own order mark, and none may end the wait or be taken for the reply.
    for (int i = 0; i < 1000; i++) {
      p.Send(BuildMessage(i % 2, 4, 100 + uint32_t(i),
                          {{1, 'o', "/org/freedesktop/DBus"},
                           {2, 's', "org.freedesktop.DBus"},
                           {3, 's', "NameAcquired"}},
                          "s", Bytes(i % 2).Str(":1.1").str()));
    }
    p.Send(BuildReply(false, 5000, serial + 1, "", ""));  // not ours
    // A method call (type 1) made to the client. AwaitReply skips it like a signal and sends no
    // answer.
    p.Send(BuildMessage(false, 1, 5001, {{1, 'o', "/"}, {3, 's', "Ping"}}, "", ""));
    // The length of "big" is written as 00 00 00 03. Read in the wrong byte order it would be
    // 50331648, so the text below comes out right only if the body reader follows the message's
    // order.
    p.Send(BuildReply(true, 5002, serial, "s", Bytes(true).Str("big").str()));
  });
  auto connection = Connection::Open(peer.address(), false, In(2s));
  ASSERT_TRUE(connection);
  auto reply = connection->Call(kListUnits, In(5s));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_TRUE(reply->big_endian);
  BodyReader body(*reply);
  std::string_view text;
  ASSERT_TRUE(body.ReadString(&text));
  EXPECT_EQ(text, "big");
}

// A peer that keeps the socket full of signals (as any user of a bus may)
// never lets a read block: the call still ends at its deadline, not when
// the flood does.
TEST(Connection, EndlessSignalsEndAtTheDeadline) {
  // Written by the test while the script reads it, hence atomic. It is declared before the peer,
  // whose script refers to it, and so is destroyed after the peer.
  std::atomic<bool> stop = false;
  constexpr auto kFlood = 6s;
  ScriptedPeer peer([&](PeerSide& p) {
    p.AcceptAuth();
    p.ReadCall();
    std::string signal =
        BuildMessage(false, 4, 9, {{1, 'o', "/a"}, {2, 's', "i.f"}, {3, 's', "m"}}, "", "");
    std::string batch;
    // Many signals per send keep the client's reads from running dry. The deadline then has to be
    // noticed between reads and between messages, as poll() is hardly reached.
    for (int i = 0; i < 512; i++) batch += signal;
    auto until = std::chrono::steady_clock::now() + kFlood;
    while (!stop && std::chrono::steady_clock::now() < until) p.Send(batch);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallOnce(peer, 300ms), "error: dbus: deadline exceeded");
  // A third of the flood is 2 s: far above the 300 ms deadline, to allow for a slow machine, and
  // far below the 6 s after which the flood would end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFlood / 3);
  // Ends the flood early. The checks above are EXPECT and not ASSERT, so this line is reached even
  // when they fail.
  stop = true;
}

TEST(Connection, ErrorReplies) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t first = p.ReadCall();
    // Type 3 is an error reply; field 4 holds its name and field 5 the serial it answers. The body
    // starts with a string, so that string becomes the error text.
    p.Send(BuildMessage(false, 3, 1,
                        {{4, 's', "org.freedesktop.DBus.Error.AccessDenied"}, {5, 'u', "", first}},
                        "s", Bytes(false).Str("Access denied by policy").str()));
    uint32_t second = p.ReadCall();
    // The body holds a number and no string, so the error's name is used instead. That this call
    // is answered at all also shows that an error reply leaves the connection usable.
    p.Send(BuildMessage(false, 3, 2,
                        {{4, 's', "org.freedesktop.DBus.Error.NoReply"}, {5, 'u', "", second}}, "u",
                        Bytes(false).U32(1).str()));
  });
  auto connection = Connection::Open(peer.address(), false, In(2s));
  ASSERT_TRUE(connection);
  auto first = connection->Call(kListUnits, In(2s));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "Access denied by policy");
  auto second = connection->Call(kListUnits, In(2s));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "org.freedesktop.DBus.Error.NoReply");
}

TEST(Connection, LateReplyIsDroppedAndPastDeadlineSendsNothing) {
  std::atomic<int> calls = 0;
  ScriptedPeer peer([&](PeerSide& p) {
    p.AcceptAuth();
    uint32_t serial = p.ReadCall();
    calls++;
    std::this_thread::sleep_for(400ms);
    p.Send(BuildReply(false, 1, serial, "", ""));
    if (p.ReadCall() != 0) calls++;
  });
  auto connection = Connection::Open(peer.address(), false, In(2s));
  ASSERT_TRUE(connection);
  auto reply = connection->Call(kListUnits, In(100ms));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "dbus: deadline exceeded");
  // Call looks at the clock before it encodes anything, so a deadline in the past uses up no
  // serial and writes no bytes.
  auto at_once = connection->Call(kListUnits, Clock::now() - 1s);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().text, "dbus: deadline exceeded");
  connection = std::unexpected(Error{});  // close, so the peer sees the end
  EXPECT_EQ(calls, 1);
}

TEST(Connection, AbstractAddressIsReached) {
  // An abstract name starts with a NUL byte in sun_path and is delimited by the address length,
  // not by a terminator. Dial must pass the exact length, since one byte more would name another
  // socket.
  ScriptedPeer peer(
      [](PeerSide& p) {
        p.AcceptAuth();
        uint32_t serial = p.ReadCall();
        p.Send(BuildReply(false, 1, serial, "s", Bytes(false).Str("listed").str()));
      },
      /*abstract=*/true);
  EXPECT_EQ(CallOnce(peer), "s");
}

TEST(Connection, HugeDeclaredLengthIsRefusedUnread) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    p.ReadCall();
    Bytes h(false);
    // A complete 16-byte header: little-endian, method return, no flags, version 1, a body of
    // 2147483632 bytes, serial 1 and no header fields. The limit in D-Bus is 134217728 bytes.
    // Nothing follows, so a client that waited for the body would report the deadline or an end of
    // stream instead.
    h.Byte('l').Byte(2).Byte(0).Byte(1).U32(0x7FFFFFF0).U32(1).U32(0);
    p.Send(h.str());
  });
  EXPECT_EQ(CallOnce(peer), "error: dbus: invalid message: message too long");
}

TEST(Connection, MessageCutShort) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t serial = p.ReadCall();
    std::string reply = BuildReply(false, 1, serial, "s", Bytes(false).Str("complete").str());
    // The body is 13 bytes: a length of 4, the 8 letters and a NUL. Cutting 5 leaves the length
    // and "comp", while the intact header still announces all 13, so ReadExactly runs into the end
    // of the stream.
    p.Send(reply.substr(0, reply.size() - 5));
    p.Close();
  });
  EXPECT_EQ(CallOnce(peer), "error: dbus: unexpected EOF: connection closed by peer");
}

TEST(Connection, DeeplyNestedReplyIsRefused) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t serial = p.ReadCall();
    // 100,000 nested arrays: far past what a signature may say.
    Bytes body(false);
    // Each value is the length of an array that holds all the values after it: 399996 for the
    // first, 0 for the last.
    for (int i = 0; i < 100000; i++) body.U32(4 * uint32_t(100000 - i - 1));
    std::string reply =
        BuildReply(false, 1, serial, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay", body.str());
    p.Send(reply);
  });
  // The expected error concerns a header field: the signature itself is refused for its nesting,
  // whatever the body holds.
  EXPECT_EQ(CallOnce(peer), "error: dbus: invalid message: bad header field");
}

// Whichever of Hello and the first call the peer answers first.
class FirstCallTest : public ::testing::TestWithParam<bool> {};

TEST_P(FirstCallTest, GoesOutBehindHelloAndGetsItsReply) {
  bool list_answered_first = GetParam();
  std::atomic<bool> both_before_hello_reply = false;
  ScriptedPeer peer([&](PeerSide& p) {
    p.AcceptAuth();
    uint32_t hello = p.ReadCall();
    // A client that waited for Hello's reply before sending its first call would leave the script
    // stuck here, and Open would run into its deadline.
    uint32_t first = p.ReadCall();  // arrives before Hello is answered
    both_before_hello_reply = p.last_call.find("ListUnits") != std::string::npos;
    std::string hello_reply = BuildReply(false, 1, hello, "s", Bytes(false).Str(":1.9").str());
    std::string list_reply = BuildReply(false, 2, first, "s", Bytes(false).Str("listed").str());
    // With the list reply in front, the wait for Hello meets it first and keeps it in
    // early_replies_. In the other order it is still unread when Open returns.
    p.Send(list_answered_first ? list_reply + hello_reply : hello_reply + list_reply);
  });
  auto connection = Connection::Open(peer.address(), true, In(2s), &kListUnits);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(connection->unique_name(), ":1.9");
  // AwaitReply and not Call, which would send ListUnits a second time; Open has already sent it
  // under first_serial().
  auto reply = connection->AwaitReply(connection->first_serial(), In(2s));
  ASSERT_TRUE(reply) << reply.error().text;
  BodyReader body(*reply);
  std::string_view text;
  ASSERT_TRUE(body.ReadString(&text));
  EXPECT_EQ(text, "listed");
  EXPECT_TRUE(both_before_hello_reply);
}

INSTANTIATE_TEST_SUITE_P(AnswerOrder, FirstCallTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "call_answered_before_hello" : "hello_answered_first");
});

TEST(Connection, HelloErrorFailsTheConnection) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t hello = p.ReadCall();
    p.Send(BuildMessage(
        false, 3, 1, {{4, 's', "org.freedesktop.DBus.Error.LimitsExceeded"}, {5, 'u', "", hello}},
        "s", Bytes(false).Str("too many connections").str()));
  });
  // ListUnits has already gone out behind Hello when the error arrives. Open still fails as a
  // whole and hands out no connection on which to await that reply.
  auto connection = Connection::Open(peer.address(), true, In(2s), &kListUnits);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text, "too many connections");
}

// A Hello reply of another type fails, also one whose body would read as a
// string (an object path).
TEST(Connection, HelloOfTheWrongTypeFailsTheConnection) {
  // An object path is encoded just like a string, so reading the body would succeed; only the
  // comparison of the signature with "s" tells the two apart.
  for (const auto& [type, body] :
       {std::pair<std::string, std::string>{"u", Bytes(false).U32(7).str()},
        {"o", Bytes(false).Str("/org/x").str()}}) {
    ScriptedPeer peer([type, body](PeerSide& p) {
      p.AcceptAuth();
      uint32_t hello = p.ReadCall();
      p.Send(BuildReply(false, 1, hello, type, body));
    });
    auto connection = Connection::Open(peer.address(), true, In(2s));
    ASSERT_FALSE(connection) << type;
    EXPECT_EQ(connection.error().text,
              "dbus: type mismatch: Hello reply has type \"" + type + "\", expected \"s\"");
  }
}

// A reply to a serial we have not sent yet is forged or stray: it must not
// answer the call that later gets that serial.
TEST(Connection, ReplyToASerialNotYetSentIsNeverKept) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    uint32_t first = p.ReadCall();
    // Without Hello the first call has serial 1, and next_serial_ is then 2. This reply names
    // serial 2, which is not below 2, so it is dropped. It goes out ahead of the real reply so
    // that it is read while serial 2 is still unassigned; had it been kept, the second call would
    // return "forged".
    p.Send(BuildReply(false, 1, first + 1, "s", Bytes(false).Str("forged").str()));
    p.Send(BuildReply(false, 2, first, "s", Bytes(false).Str("first").str()));
    uint32_t second = p.ReadCall();
    p.Send(BuildReply(false, 3, second, "s", Bytes(false).Str("second").str()));
  });
  auto connection = Connection::Open(peer.address(), false, In(2s));
  ASSERT_TRUE(connection);
  for (std::string_view want : {"first", "second"}) {
    auto reply = connection->Call(kListUnits, In(2s));
    ASSERT_TRUE(reply) << reply.error().text;
    BodyReader body(*reply);
    std::string_view text;
    ASSERT_TRUE(body.ReadString(&text));
    EXPECT_EQ(text, want);
  }
}

TEST(Connection, ClosedConnectionCannotSend) {
  ScriptedPeer peer([](PeerSide& p) {
    p.AcceptAuth();
    p.ReadCall();
    p.Close();
  });
  auto connection = Connection::Open(peer.address(), false, In(2s));
  ASSERT_TRUE(connection);
  // This call meets the end of the stream while waiting for its reply, which sets closed_. The
  // next one is then turned away in Send before anything is encoded or written.
  EXPECT_FALSE(connection->Call(kListUnits, In(2s)));
  auto again = connection->Call(kListUnits, In(2s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "dbus: connection closed by user");
}

}  // namespace
}  // namespace valmond::dbus
