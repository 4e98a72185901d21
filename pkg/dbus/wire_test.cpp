/*
 * Checks the encoder, the decoder and the body reader against bytes assembled by hand with the
 * Bytes, BuildMessage and BuildReply helpers. Whole messages pass through Decode, which runs
 * MessageLength and then DecodeMessage, while the body tests point a BodyReader straight at a
 * local buffer that must outlive it. Tables hold damaged input that must be refused, and nested
 * loops move a byte through a text and compare the reader's verdict with a plain statement of the
 * rule.
 */
#include "pkg/dbus/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/dbus/error.h"
#include "pkg/dbus/message_builder_for_test.h"
#include "tests/support/case_name.h"

namespace valmond::dbus {
namespace {

using testing::BuildMessage;
using testing::BuildReply;
using testing::Bytes;

// Copies the bytes to the heap because DecodeMessage takes ownership of its buffer. Input shorter
// than the 16 bytes MessageLength reads goes straight to DecodeMessage. The computed length serves
// only for its error: DecodeMessage gets the actual size, so a cut-off message reaches it too.
Result<Message> Decode(const std::string& bytes) {
  auto data = std::make_unique<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  if (bytes.size() >= kFixedHeaderSize) {
    auto length = MessageLength(bytes.data());
    if (!length) return std::unexpected(length.error());
  }
  return DecodeMessage(std::move(data), bytes.size());
}

TEST(EncodeMethodCall, DecodesBackWithEveryField) {
  std::string bytes = EncodeMethodCall({"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                        "org.freedesktop.systemd1.Manager", "ListUnits"},
                                       7);
  EXPECT_EQ(bytes.size() % 8, 0u);
  // Little-endian mark, type 1 (method call), no flags, version 1. The explicit length 4 keeps the
  // zero byte, at which a plain C string would end.
  EXPECT_EQ(bytes.substr(0, 4), std::string("l\x01\x00\x01", 4));
  auto m = Decode(bytes);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->type, MessageType::kMethodCall);
  EXPECT_EQ(m->serial, 7u);
  EXPECT_EQ(m->destination, "org.freedesktop.systemd1");
  EXPECT_EQ(m->path, "/org/freedesktop/systemd1");
  EXPECT_EQ(m->interface, "org.freedesktop.systemd1.Manager");
  EXPECT_EQ(m->member, "ListUnits");
  EXPECT_EQ(m->signature, "");
  EXPECT_EQ(m->body_offset, m->size);
}

class ByteOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(ByteOrderTest, ReplyWithBody) {
  bool big = GetParam();
  Bytes body(big);
  body.Str("hello").Align(8).U32(0x01020304).U32(5);
  // The serial has four different bytes, so reading it in the wrong order would give 0x0D0C0B0A
  // and fail the check below.
  std::string bytes = BuildMessage(big, 2, 0x0A0B0C0D,
                                   {{5, 'u', "", 42},
                                    {7, 's', ":1.5"},
                                    {6, 's', ":1.9"},
                                    {99, 'u', "", 1}},  // a code this client does not know
                                   "sau", body.str());
  auto m = Decode(bytes);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->big_endian, big);
  EXPECT_EQ(m->serial, 0x0A0B0C0Du);
  EXPECT_EQ(m->reply_serial, 42u);
  EXPECT_EQ(m->sender, ":1.5");
  EXPECT_EQ(m->signature, "sau");
  BodyReader r(*m);
  std::string_view s;
  size_t end;
  uint32_t a, b;
  ASSERT_TRUE(r.ReadString(&s));
  EXPECT_EQ(s, "hello");
  ASSERT_TRUE(r.BeginArray(4, &end));
  ASSERT_TRUE(r.ReadUint32(&a) && r.ReadUint32(&b));
  EXPECT_EQ(a, 0x01020304u);
  EXPECT_EQ(b, 5u);
  EXPECT_TRUE(r.AtEnd());
}

INSTANTIATE_TEST_SUITE_P(Both, ByteOrderTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "big_endian" : "little_endian");
});

std::string SetByte(std::string bytes, size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

struct BadMessage {
  const char* what;
  std::string bytes;
};
VALMOND_PRINT_CASE_AS(BadMessage, what)

class BadMessageTest : public ::testing::TestWithParam<BadMessage> {};

TEST_P(BadMessageTest, IsRefused) { EXPECT_FALSE(Decode(GetParam().bytes)) << GetParam().what; }

// The reply that four rows of the table damage or cut. Its body is 6 bytes: a 4-byte length, "x"
// and a NUL.
const std::string kGood = BuildReply(false, 1, 1, "s", Bytes(false).Str("x").str());

// Rows made from kGood differ from it in one place; the padding row hits size - 7, the byte just
// before the 6-byte body. The others give the type as a number (2 reply, 3 error, 4 signal) and
// omit or spoil a field. Text with a NUL inside needs its explicit length 3, or it would shrink to
// a valid "a".
INSTANTIATE_TEST_SUITE_P(
    Table, BadMessageTest,
    ::testing::Values(
        BadMessage{"byte order", SetByte(kGood, 0, 'x')},
        BadMessage{"version", SetByte(kGood, 3, 2)},
        BadMessage{"zero serial", BuildReply(false, 0, 1, "", "")},
        BadMessage{"reply without reply serial", BuildMessage(false, 2, 1, {}, "", "")},
        BadMessage{"error without name", BuildMessage(false, 3, 1, {{5, 'u', "", 1}}, "", "")},
        BadMessage{"signal without member", BuildMessage(false, 4, 1, {{1, 'o', "/a"}}, "", "")},
        BadMessage{"header field of the wrong type",
                   BuildMessage(false, 2, 1, {{5, 's', "1"}}, "", "")},
        BadMessage{
            "bad object path",
            BuildMessage(false, 4, 1, {{1, 'o', "/a//b"}, {2, 's', "i"}, {3, 's', "m"}}, "", "")},
        BadMessage{"header string not UTF-8",
                   BuildMessage(false, 2, 1, {{5, 'u', "", 1}, {7, 's', "\xff"}}, "", "")},
        BadMessage{
            "header string with NUL",
            BuildMessage(false, 2, 1, {{5, 'u', "", 1}, {7, 's', std::string("a\0b", 3)}}, "", "")},
        BadMessage{"nonzero padding", SetByte(kGood, kGood.size() - 7, 'z')},
        BadMessage{"bad signature", BuildReply(false, 1, 1, "a", "")},
        BadMessage{"body shorter than declared", kGood.substr(0, kGood.size() - 1)},
        BadMessage{"too short", "l\x02"}),
    VALMOND_CASE_NAMES(what));

TEST(BodyReader, RefusesBadStrings) {
  // 0xFF occurs nowhere in UTF-8, the second text has a NUL inside, and ED A0 80 would encode
  // U+D800, a surrogate, which UTF-8 forbids.
  for (const std::string& text :
       {std::string("\xff"), std::string("a\0b", 3), std::string("\xed\xa0\x80")}) {
    std::string body = Bytes(false).Str(text).str();
    BodyReader r(body.data(), 0, body.size(), false);
    std::string_view s;
    EXPECT_FALSE(r.ReadString(&s));
    EXPECT_FALSE(r.ok());
  }
  // The length says 1, so the byte after "a" must be the terminating NUL, but it is "b".
  std::string unterminated = Bytes(false).U32(1).Raw("ab").str();
  BodyReader r(unterminated.data(), 0, unterminated.size(), false);
  std::string_view s;
  EXPECT_FALSE(r.ReadString(&s));
}

// A byte before a value's alignment must be zero: one that is not fails the
// read, for each kind of aligned value and at each place of the padding.
TEST(BodyReader, RefusesPaddingThatIsNotZero) {
  struct Read {
    const char* what;
    size_t alignment;
    bool (*read)(BodyReader&);
  };
  const Read reads[] = {
      {"string", 4,
       [](BodyReader& r) {
         std::string_view s;
         return r.ReadString(&s);
       }},
      {"object path", 4,
       [](BodyReader& r) {
         std::string_view s;
         return r.ReadObjectPath(&s);
       }},
      {"uint32", 4,
       [](BodyReader& r) {
         uint32_t v;
         return r.ReadUint32(&v);
       }},
      {"uint64", 8,
       [](BodyReader& r) {
         uint64_t v;
         return r.ReadUint64(&v);
       }},
      {"struct", 8, [](BodyReader& r) { return r.Align(8); }},
  };
  for (const Read& read : reads) {
    // Where the value starts after 0, 8 or 16 bytes that are not zero and
    // are not the padding's.
    for (size_t lead : {0, 8, 16}) {
      // Offset 0 holds the byte read first, so padding runs from 1 to alignment - 1: seven places
      // for an alignment of 8, three for 4. Each `lead` is a multiple of 8 and does not shift
      // them.
      for (size_t bad = 1; bad < read.alignment; bad++) {
        // A byte read first, then the padding, then "/" (a valid string and
        // path) in room for any of the values.
        std::string body = std::string(lead, 'x') + Bytes(false, lead)
                                                        .Byte(7)
                                                        .Align(read.alignment)
                                                        .Str("/")
                                                        .Raw(std::string(4, '\0'))
                                                        .str();
        // The untouched body must read well first, or the refusal below could have another cause
        // than the changed byte.
        BodyReader good(body.data(), lead, body.size(), false);
        uint8_t byte;
        ASSERT_TRUE(good.ReadByte(&byte) && read.read(good)) << read.what << " after " << lead;
        body[lead + bad] = 'z';
        BodyReader r(body.data(), lead, body.size(), false);
        ASSERT_TRUE(r.ReadByte(&byte));
        EXPECT_FALSE(read.read(r)) << read.what << ", padding byte " << bad << " after " << lead;
        EXPECT_FALSE(r.ok()) << read.what;
      }
    }
  }
}

// Every byte value at every place of a string, in and across the blocks it
// is checked by: one byte alone is valid UTF-8 only below 0x80, and never
// NUL; a two-byte character is valid wherever it falls, half of one never.
// Each string is read both at the body's end and followed by bytes that
// are not ASCII or are NUL, which are not the string's and must not count.
TEST(BodyReader, StringsByTheRule) {
  // Reads the same string with and without the tail and expects one verdict. The reader's end
  // includes the tail, so only the string's own length keeps a block-wise check from counting it.
  auto valid_in = [](const std::string& text) {
    std::optional<bool> valid;
    for (std::string tail :
         {std::string(), std::string("\xff\0\x80\0", 4) + std::string(16, '\xc3')}) {
      std::string body = Bytes(false).Str(text).str() + tail;
      BodyReader r(body.data(), 0, body.size(), false);
      std::string_view read;
      bool read_ok = r.ReadString(&read);
      EXPECT_TRUE(!valid || *valid == read_ok) << "tail of " << tail.size() << " bytes";
      valid = read_ok;
    }
    return *valid;
  };
  for (int c = 0; c < 256; c++) {
    for (size_t before = 0; before < 20; before++) {
      for (size_t after = 0; after < 20; after++) {
        std::string text = std::string(before, 'a') + char(c) + std::string(after, 'b');
        EXPECT_EQ(valid_in(text), c > 0 && c < 0x80)
            << "byte " << c << " in " << before << "+" << after;
      }
    }
  }
  for (size_t before = 0; before < 20; before++) {
    // The two-byte character moves from offset 0 to 19 of a 21-byte text, so at before = 7 or 15
    // it straddles the edge of an 8- or 16-byte block.
    EXPECT_TRUE(valid_in(std::string(before, 'a') + "\xc3\xa9" + std::string(19 - before, 'b')));
    EXPECT_FALSE(valid_in(std::string(before, 'a') + "\xc3"));
  }
}

// Every byte value at every place of a path, in and across the eight-byte
// words it is checked by, against the rule itself: elements of
// [A-Za-z0-9_] split by single slashes.
TEST(BodyReader, ObjectPathsByTheRule) {
  auto element_char = [](int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (int c = 0; c < 256; c++) {
    for (size_t before = 0; before < 10; before++) {
      for (size_t after = 0; after < 10; after++) {
        std::string path = "/" + std::string(before, 'a') + char(c) + std::string(after, 'b');
        // A slash here needs an element on both sides: before = 0 gives "//" at the start, and
        // after = 0 gives a trailing slash.
        bool valid = element_char(c) || (c == '/' && before > 0 && after > 0);
        std::string body = Bytes(false).Str(path).str();
        BodyReader r(body.data(), 0, body.size(), false);
        std::string_view read;
        EXPECT_EQ(r.ReadObjectPath(&read), valid)
            << "byte " << c << " in " << before << "+" << after;
      }
    }
  }
  // Empty elements: two slashes in a row, or one at the end, wherever they fall.
  for (size_t before = 0; before < 18; before++) {
    for (size_t gap = 0; gap < 3; gap++) {
      for (const char* end : {"bbbbbbbbbbbbbbbbb", ""}) {
        std::string path = "/" + std::string(before, 'a') + "/" + std::string(gap, 'a') + "/" + end;
        // Each term rules out one empty element: before = 0 starts the path with "//", gap = 0
        // puts "//" in the middle, and an empty `end` leaves a trailing slash.
        bool valid = before > 0 && gap > 0 && *end != '\0';
        std::string body = Bytes(false).Str(path).str();
        BodyReader r(body.data(), 0, body.size(), false);
        std::string_view read;
        EXPECT_EQ(r.ReadObjectPath(&read), valid) << path;
      }
    }
  }
}

TEST(MessageLength, RefusesHugeMessagesBeforeReadingThem) {
  Bytes h(false);
  // Only the 16 header bytes exist, so the answer has to come from them alone. The body length
  // 0xF0000000 is 3.75 GiB, far above kMaxMessageSize of 128 MiB.
  h.Byte('l').Byte(2).Byte(0).Byte(1).U32(0xF0000000).U32(1).U32(8);
  auto length = MessageLength(h.str().data());
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().text, "dbus: invalid message: message too long");
  Bytes ok(true);
  // Big-endian, with a 3-byte body and 13 bytes of header fields: 16 + 13 = 29, padded by 3 to 32,
  // plus the body gives 35.
  ok.Byte('B').Byte(2).Byte(0).Byte(1).U32(3).U32(1).U32(13);
  EXPECT_EQ(MessageLength(ok.str().data()).value(), 16u + 13u + 3u + 3u);
}

struct SkipCase {
  std::string signature;
  std::string body;
  bool ok;
};
VALMOND_PRINT_CASE_AS(SkipCase, signature)

class SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, SkipsExactlyOneValue) {
  const SkipCase& c = GetParam();
  BodyReader r(c.body.data(), 0, c.body.size(), false);
  std::string_view sig = c.signature;
  // Returning true is not enough: a skip that stopped early would leave body bytes or part of the
  // type behind and fail here.
  bool ok = r.SkipValue(&sig) && r.AtEnd() && sig.empty();
  EXPECT_EQ(ok, c.ok) << c.signature;
}

// Each round writes the signature "v", so that variant holds another one; the innermost holds a
// byte. The "v" in the case's own signature adds a level: depth 60 makes 61 nested variants.
std::string NestedVariants(int depth) {
  Bytes b(false);
  for (int i = 0; i < depth; i++) b.Sig("v");
  b.Sig("y").Byte(1);
  return b.str();
}

// "(ybt)" has its byte at 0, its boolean at 4 and its 64-bit value at 8, written as two halves. A
// boolean may be only 0 or 1, so 2 is refused. The empty "ax" still has 4 padding bytes after its
// length, which must be consumed to reach the end. The last two arrays claim 1 GiB, over
// kMaxArraySize, and 9 bytes where 6 follow.
INSTANTIATE_TEST_SUITE_P(
    Table, SkipTest,
    ::testing::Values(
        SkipCase{"a{sv}",
                 [] {
                   Bytes b(false);
                   size_t a = b.BeginArray(8);
                   b.Align(8).Str("k").Sig("u").U32(3);
                   b.Align(8).Str("k2").Sig("as");
                   size_t inner = b.BeginArray(4);
                   b.Str("x");
                   b.EndArray(inner);
                   return b.EndArray(a).str();
                 }(),
                 true},
        SkipCase{"(ybt)", Bytes(false).Byte(1).Align(4).U32(1).Align(8).U32(1).U32(2).str(), true},
        SkipCase{"b", Bytes(false).U32(2).str(), false},
        SkipCase{"ax", Bytes(false).U32(0).Align(8).str(), true},
        SkipCase{"v", NestedVariants(60), true}, SkipCase{"v", NestedVariants(100), false},
        SkipCase{"as", Bytes(false).U32(1u << 30).str(), false},
        SkipCase{"as", Bytes(false).U32(9).Str("x").str(), false}),
    VALMOND_CASE_NAMES(signature));

TEST(ValidSignature, Limits) {
  EXPECT_TRUE(ValidSignature("a(ssssssouso)"));
  EXPECT_TRUE(ValidSignature(""));
  // Arrays may nest 32 deep, and so may structs; 33 of either is too many.
  EXPECT_TRUE(ValidSignature(std::string(32, 'a') + "y"));
  EXPECT_FALSE(ValidSignature(std::string(33, 'a') + "y"));
  EXPECT_TRUE(ValidSignature(std::string(32, '(') + "y" + std::string(32, ')')));
  EXPECT_FALSE(ValidSignature(std::string(33, '(') + "y" + std::string(33, ')')));
  // Refused for their shape: a missing element type, an empty or unbalanced struct, a dictionary
  // entry outside an array, with a variant as key or without exactly two members, and an unknown
  // type code.
  for (const char* bad : {"a", "()", "(s", "s)", "a{vs}", "a{s}", "{ss}", "z", "a{sss}"}) {
    EXPECT_FALSE(ValidSignature(bad)) << bad;
  }
}

}  // namespace
}  // namespace valmond::dbus
