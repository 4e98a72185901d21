/*
 * Checks the exact bytes MarshalState writes, and which texts UnmarshalState accepts, refuses or
 * leaves unread. The writer is compared with literal texts, and the escape table also feeds each
 * written text back through the reader, so a change to one direction shows up against the other.
 * Two more tables run on text held in memory: one expects counters or nullopt, the other an exact
 * error text. The last two tests supply their own chunk sources, to see values split between
 * chunks, how much input is asked for, and a read that fails. The tests share no state and can run
 * in any order.
 */
#include "cmd/valmond/internal/state_json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "tests/support/case_name.h"

namespace valmond::internal {
namespace {

// The names go in unsorted and must come out sorted. The sizes count the final line feed: an empty
// map is 10 bytes of opening, 2 closing braces and the line feed, which makes 13.
TEST(MarshalState, ExampleAndEmpty) {
  std::string text = MarshalState({{"web.service", 2}, {"db.service", 0}, {"backup.service", -1}});
  EXPECT_EQ(text, "{\"units\":{\"backup.service\":-1,\"db.service\":0,\"web.service\":2}}\n");
  EXPECT_EQ(text.size(), 63u);
  EXPECT_EQ(MarshalState({}), "{\"units\":{}}\n");
  EXPECT_EQ(MarshalState({}).size(), 13u);
}

// The order is by unsigned byte, not by locale or letter case: 'Z' (0x5a) comes before 'a' (0x61),
// then '-' (0x2d), '.' (0x2e) and ':' (0x3a) decide between names starting with "a". A name that
// is a prefix of another comes first, and the byte 0xc3 sorts after all ASCII.
TEST(MarshalState, NamesInByteOrder) {
  Counters units;
  for (const char* name : {"a:b.service", "a.service2", "a.service", "a-b.service", "Zeta.service",
                           "\xc3\xa9.service"}) {
    units[name] = 1;
  }
  EXPECT_EQ(MarshalState(units),
            "{\"units\":{\"Zeta.service\":1,\"a-b.service\":1,\"a.service\":1,\"a.service2\":1,"
            "\"a:b.service\":1,\"\xc3\xa9.service\":1}}\n");
}

// INT64_MIN has no positive counterpart in int64_t, so a writer that negates first and then prints
// digits would overflow here.
TEST(MarshalState, CountersInPlainDecimal) {
  EXPECT_EQ(MarshalState({{"a", INT64_MIN}, {"b", INT64_MAX}, {"c", 10}}),
            "{\"units\":{\"a\":-9223372036854775808,\"b\":9223372036854775807,\"c\":10}}\n");
}

// The name is the raw bytes of a unit name; the written form is what must stand between the quotes
// in the file, without the quotes themselves.
struct EscapeCase {
  std::string name;
  std::string written;
};
VALMOND_PRINT_CASE_AS(EscapeCase, name)

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// The round trip has two layers to unwrap: the expected says whether the text parsed, the optional
// inside it whether a counter map was found.
TEST_P(EscapeTest, WritesAndReadsBack) {
  const auto& [name, written] = GetParam();
  std::string text = MarshalState({{name, 7}});
  EXPECT_EQ(text, "{\"units\":{\"" + written + "\":7}}\n");
  auto back = UnmarshalState(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_TRUE(back->has_value());
  ASSERT_EQ((*back)->size(), 1u);
  // Bytes that are not UTF-8 come back as U+FFFD; everything else unchanged.
  std::string want = name;
  // The replacement holds no 0xff byte, so the search runs out: "x\xffy" grows from 3 bytes to 5
  // and the next find ends the loop. Only 0xff is translated, so a case with another invalid byte
  // needs this line extended.
  for (size_t i; (i = want.find('\xff')) != std::string::npos;) want.replace(i, 1, "\xef\xbf\xbd");
  EXPECT_EQ((*back)->begin()->first, want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(
        EscapeCase{"q\"b\\", "q\\\"b\\\\"}, EscapeCase{"\n\r\t", "\\n\\r\\t"},
        EscapeCase{std::string("\0\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
        EscapeCase{"<a>&", "\\u003ca\\u003e\\u0026"},
        EscapeCase{"dev-sda\\x2d1.device", "dev-sda\\\\x2d1.device"},
        EscapeCase{"x\xffy", "x\\ufffdy"}, EscapeCase{"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        EscapeCase{"\x7f/\xe2\x82\xac\xf0\x9f\x98\x80", "\x7f/\xe2\x82\xac\xf0\x9f\x98\x80"},
        EscapeCase{"", ""}),
    VALMOND_CASE_NAMES(name));

struct LoadCase {
  const char* what;
  std::string text;
  std::optional<Counters> want;  // nullopt: loads without a counter map
};
VALMOND_PRINT_CASE_AS(LoadCase, what)

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

// Comparing the whole optional keeps an empty map apart from no map: {"units":{}} must give an
// empty Counters, while a null must give nullopt.
TEST_P(LoadTest, Loads) {
  auto got = UnmarshalState(GetParam().text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, GetParam().want);
}

// Repeated "units" members merge: a=1, b=2 followed by b=5, c=6 gives 1, 5, 6, but a null between
// them discards what was gathered. In the surrogate case, a high half followed by another high
// half becomes U+FFFD on its own, and the second still pairs with the low half after it to give
// U+10000. The nesting case sits right at the limit: 9999 arrays inside one object make 10000
// levels.
INSTANTIATE_TEST_SUITE_P(
    Lenient, LoadTest,
    ::testing::Values(
        LoadCase{"plain", R"({"units":{"a":1,"b":-1}})", Counters{{"a", 1}, {"b", -1}}},
        LoadCase{"spaces everywhere", " \t\r\n{ \"units\" : { \"a\" : 0 } } ", Counters{{"a", 0}}},
        LoadCase{"second value is never read", R"({"units":{"a":1}}{"units":{"b":2}})",
                 Counters{{"a", 1}}},
        LoadCase{"trailing garbage is never read", "{\"units\":{}}\xff\x00garbage", Counters{}},
        LoadCase{"UNITS matches", R"({"UNITS":{"a":3}})", Counters{{"a", 3}}},
        LoadCase{"long s matches", "{\"unit\xc5\xbf\":{\"a\":3}}", Counters{{"a", 3}}},
        LoadCase{"kelvin-like near misses do not match", R"({"unitss":{"a":3},"unit":{"b":1}})",
                 std::nullopt},
        LoadCase{"members apply in turn", R"({"units":{"a":1,"b":2},"Units":{"b":5,"c":6}})",
                 Counters{{"a", 1}, {"b", 5}, {"c", 6}}},
        LoadCase{"null drops what came before", R"({"units":{"a":1},"units":null,"units":{"b":2}})",
                 Counters{{"b", 2}}},
        LoadCase{"last units null", R"({"units":{"a":1},"units":null})", std::nullopt},
        LoadCase{"top-level null", "null", std::nullopt},
        LoadCase{"no units member", R"({"other":[1,{"x":null}],"n":true})", std::nullopt},
        LoadCase{"other members skipped", R"({"x":{"units":{"z":1}},"units":{"a":1},"y":"s"})",
                 Counters{{"a", 1}}},
        LoadCase{"duplicate name keeps later", R"({"units":{"a":1,"a":2}})", Counters{{"a", 2}}},
        LoadCase{"null counter reads as 0", R"({"units":{"a":null}})", Counters{{"a", 0}}},
        LoadCase{"extreme counters",
                 R"({"units":{"min":-9223372036854775808,"max":9223372036854775807,"z":-0}})",
                 Counters{{"min", INT64_MIN}, {"max", INT64_MAX}, {"z", 0}}},
        LoadCase{"empty name", R"({"units":{"":4}})", Counters{{"", 4}}},
        LoadCase{"escapes resolved", R"({"units":{"\u003c\/\b\f\n\r\t\"\\\u00e9\ud83d\ude00":1}})",
                 Counters{{"</\b\f\n\r\t\"\\\xc3\xa9\xf0\x9f\x98\x80", 1}}},
        LoadCase{
            "unpaired surrogates become U+FFFD",
            R"({"units":{"\ud800x\udc00\ud800\ud800\udc00\ud800\n":1}})",
            Counters{{"\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xf0\x90\x80\x80\xef\xbf\xbd\n", 1}}},
        LoadCase{"raw invalid UTF-8 becomes U+FFFD", "{\"units\":{\"a\xff\xc3\":1}}",
                 Counters{{"a\xef\xbf\xbd\xef\xbf\xbd", 1}}},
        LoadCase{"deep nesting within the limit",
                 "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"units\":{}}",
                 Counters{}}),
    [](const auto& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here and needs names to be unique,
      // so two descriptions must still differ once their other characters have become underscores.
      for (char ch : std::string(info.param.what)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

struct FailCase {
  std::string text;
  std::string error;
};
VALMOND_PRINT_CASE_AS(FailCase, text)

class LoadFailureTest : public ::testing::TestWithParam<FailCase> {};

// An expected holds either a value or an error, so counters read before the fault are not handed
// out: with "a":1 followed by "b":1.0, the caller gets no "a" either.
TEST_P(LoadFailureTest, FailsWholly) {
  auto got = UnmarshalState(GetParam().text);
  ASSERT_FALSE(got.has_value()) << GetParam().text;
  EXPECT_EQ(got.error(), GetParam().error);
}

// Input with nothing but white space is "EOF"; once a value has begun, running out is "unexpected
// EOF", even for "nul". In 01 the zero is already a whole number, so the 1 is reported as a stray
// character after the pair. Counters are judged by their spelling, so 1.0 and 1e2 fail although
// their values are whole, and 9223372036854775808 is one more than INT64_MAX. 10000 arrays inside
// an object make 10001 levels, one too many.
INSTANTIATE_TEST_SUITE_P(
    Errors, LoadFailureTest,
    ::testing::Values(
        FailCase{"", "EOF"}, FailCase{" \n\t ", "EOF"},
        FailCase{"{\"units\":{\"a\":1", "unexpected EOF"},
        FailCase{"{\"units\":{\"a", "unexpected EOF"}, FailCase{"nul", "unexpected EOF"},
        FailCase{"{\"units\":{\"a\":1,}}",
                 "invalid character '}' looking for beginning of object key string"},
        FailCase{"x", "invalid character 'x' looking for beginning of value"},
        FailCase{"{\"units\" {}}", "invalid character '{' after object key"},
        FailCase{"{\"units\":{} \"x\":1}", "invalid character '\"' after object key:value pair"},
        FailCase{"{\"units\":{\"a\":01}}", "invalid character '1' after object key:value pair"},
        FailCase{"{\"x\":[1 2]}", "invalid character '2' after array element"},
        FailCase{"{\"units\":{\"a\\q\":1}}", "invalid character 'q' in string escape code"},
        FailCase{"{\"units\":{\"\\u12g4\":1}}",
                 "invalid character 'g' in \\u hexadecimal character escape"},
        FailCase{"{\"units\":{\"a\nb\":1}}", "invalid character '\\n' in string literal"},
        FailCase{"{\"units\":{\"a\":-x}}", "invalid character 'x' in numeric literal"},
        FailCase{"{\"units\":{\"a\":1.}}",
                 "invalid character '}' after decimal point in numeric literal"},
        FailCase{"{\"units\":{\"a\":1e}}", "invalid character '}' in exponent of numeric literal"},
        FailCase{"{\"units\":{\"a\":nil}}",
                 "invalid character 'i' in literal null (expecting 'u')"},
        FailCase{"{\"x\":tru}", "invalid character '}' in literal true (expecting 'e')"},
        FailCase{"{\"units\":{'a':1}}",
                 "invalid character '\\'' looking for beginning of object key string"},
        FailCase{"\x01", "invalid character '\\x01' looking for beginning of value"},
        FailCase{"{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
                 "invalid character '[' exceeded max depth"},
        FailCase{std::string(10001, '['), "invalid character '[' exceeded max depth"},
        FailCase{"[]", "json: cannot unmarshal array into value of type State"},
        FailCase{"12", "json: cannot unmarshal number 12 into value of type State"},
        FailCase{"\"s\"", "json: cannot unmarshal string into value of type State"},
        FailCase{"{\"units\":[]}",
                 "json: cannot unmarshal array into field units of type map[string]int64"},
        FailCase{"{\"units\":{\"a\":1,\"b\":1.0}}",
                 "json: cannot unmarshal number 1.0 into field units.b of type int64"},
        FailCase{"{\"units\":{\"b\":1e2}}",
                 "json: cannot unmarshal number 1e2 into field units.b of type int64"},
        FailCase{"{\"units\":{\"b\":9223372036854775808}}",
                 "json: cannot unmarshal number 9223372036854775808 into field units.b of type "
                 "int64"},
        FailCase{"{\"units\":{\"b\":\"1\"}}",
                 "json: cannot unmarshal string into field units.b of type int64"},
        FailCase{"{\"units\":{\"b\":true}}",
                 "json: cannot unmarshal bool into field units.b of type int64"},
        // A syntax error after a type mismatch is what gets reported.
        FailCase{"{\"units\":{\"b\":1.5,}}",
                 "invalid character '}' looking for beginning of object key string"}));

TEST(UnmarshalState, ReadsAcrossChunksAndStopsAfterTheValue) {
  std::string text = R"({"units":{"web.service":12,"d\u00e9":-1}} trailing)";
  size_t offset = 0, calls = 0;
  ChunkSource bytewise = [&]() -> std::expected<std::string_view, std::string> {
    calls++;
    if (offset == text.size()) return std::string_view();
    // The views point into text, which outlives the reader, so each chunk stays valid for as long
    // as ChunkSource requires.
    return std::string_view(text).substr(offset++, 1);
  };
  auto got = UnmarshalState(bytewise);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(**got, (Counters{{"web.service", 12}, {"d\xc3\xa9", -1}}));
  // The value is 41 bytes of the 50, so at most 42 calls are allowed: one for each of its bytes
  // and one to spare. A reader that drained the input would exceed that.
  EXPECT_LE(calls, text.size() - std::string(" trailing").size() + 1);
}

// The input breaks off inside an object, which would be "unexpected EOF" had it simply ended; the
// source's own error text must come through unchanged instead. Every call after the first fails,
// so asking again does not hide the error.
TEST(UnmarshalState, ReadErrorIsReported) {
  int calls = 0;
  ChunkSource failing = [&]() -> std::expected<std::string_view, std::string> {
    if (calls++ == 0) return std::string_view("{\"units\":{");
    return std::unexpected("read /x: input/output error");
  };
  auto got = UnmarshalState(failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "read /x: input/output error");
}

}  // namespace
}  // namespace valmond::internal
