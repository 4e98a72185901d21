#include "pkg/dbus/wire.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/dbus/error.h"
#include "pkg/text/utf8.h"

namespace valmond::dbus {
namespace {

// The limits of 32 start afresh with the signature inside each variant, so for variants nested in
// variants this count is what ends SkipValue's recursion.
constexpr int kMaxDepth = 64;  // 32 arrays and 32 structs
constexpr size_t kMaxSignature = 255;

enum HeaderField : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

// Copies the bytes because `p` need not be aligned in memory, and swaps them only when the
// message's order differs from the machine's: 00 00 00 2a in a big-endian message gives 42 on
// either kind.
uint32_t Load32(const char* p, bool big_endian) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big_endian == (std::endian::native == std::endian::big) ? v : __builtin_bswap32(v);
}

// D-Bus alignments are powers of two (1, 2, 4 or 8): a mask, not a division.
size_t AlignUp(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

size_t Alignment(char type) {
  switch (type) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    // Structs and dict entries start at a multiple of 8 whatever their members are, even a lone
    // byte.
    case '(':
    case '{':
      return 8;
    default:
      return 1;  // not reached for a validated signature
  }
}

// The length of the single complete type at the start of `sig`, or 0.
size_t CompleteTypeLength(std::string_view sig, int arrays = 0, int structs = 0) {
  if (sig.empty()) return 0;
  char c = sig[0];
  // A variant is one letter here; the type of its content comes with the value and is checked when
  // the value is read.
  if (std::string_view("ybnqiuxtdhsogv").find(c) != std::string_view::npos) return 1;
  if (c == 'a') {
    if (arrays >= 32) return 0;
    if (sig.size() > 1 && sig[1] == '{') {
      // A dict entry: a basic key type and one value type.
      if (structs >= 32 || sig.size() < 4) return 0;
      if (std::string_view("ybnqiuxtdhsog").find(sig[2]) == std::string_view::npos) return 0;
      // For "a{sv}" the value type starts at 3 and has length 1, so '}' must be at 4 and the whole
      // length is 5. A '{' that does not follow an 'a' reaches the final return 0.
      size_t value = CompleteTypeLength(sig.substr(3), arrays + 1, structs + 1);
      if (value == 0 || 3 + value >= sig.size() || sig[3 + value] != '}') return 0;
      return 4 + value;
    }
    size_t element = CompleteTypeLength(sig.substr(1), arrays + 1, structs);
    return element == 0 ? 0 : 1 + element;
  }
  if (c == '(') {
    if (structs >= 32) return 0;
    size_t n = 1;
    while (n < sig.size() && sig[n] != ')') {
      // For "(iu)", n goes from 1 to 2 to 3, finds ')' there, and the result is 4.
      size_t member = CompleteTypeLength(sig.substr(n), arrays, structs + 1);
      if (member == 0) return 0;
      n += member;
    }
    if (n == 1 || n >= sig.size()) return 0;  // empty or unclosed
    return n + 1;
  }
  return 0;
}

constexpr bool PathElementChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Strings and object paths are nearly all a listing holds, so the long ones
// are checked many bytes at a time: each check looks at the whole run in
// equal blocks, the last one overlapping the one before it where the length
// is not a multiple of the block's.
template <size_t kBlock, typename BlockValid>
bool EveryBlockValid(std::string_view s, BlockValid valid) {
  // `s` must hold at least kBlock bytes, or the subtraction wraps. With 20 bytes and blocks of 16,
  // the blocks start at 0 and at min(16, 4) = 4, and the second ends exactly at 20.
  for (size_t i = 0;; i += kBlock) {
    size_t at = std::min(i, s.size() - kBlock);
    if (!valid(s.data() + at, at)) return false;
    if (at + kBlock == s.size()) return true;
  }
}

#if defined(__SSE2__)
// Whether each of the 16 bytes at `p` is one of [A-Za-z0-9_/], with no '/'
// right after another (`after_slash`: the byte before them is one).
bool PathBlockValid(const char* p, bool after_slash) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Setting bit 0x20 turns 'A'-'Z' into 'a'-'z' and makes no other byte a letter, so one range
  // test covers both cases.
  __m128i folded =
      _mm_or_si128(b, _mm_set1_epi8(0x20));  // either case; bytes over 0x7f stay negative
  __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                 _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('0' - 1)),
                                _mm_cmplt_epi8(b, _mm_set1_epi8('9' + 1)));
  __m128i slash = _mm_cmpeq_epi8(b, _mm_set1_epi8('/'));
  __m128i other = _mm_cmpeq_epi8(b, _mm_set1_epi8('_'));
  __m128i valid = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(slash, other));
  unsigned slashes = unsigned(_mm_movemask_epi8(slash));
  // Bit i stands for byte i, so shifting left by one lines each slash up with the byte after it.
  // "a//b" gives 0110, shifted 1100, and the common bit 0100 rejects it. `after_slash` fills bit 0
  // for the byte before the block.
  return _mm_movemask_epi8(valid) == 0xffff && (slashes & (slashes << 1 | after_slash)) == 0;
}

// A bit for each of the 16 bytes at `p` that is not ASCII or is NUL.
unsigned NonAsciiBits(const char* p) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // The first mask takes each byte's top bit, set for non-ASCII; the second marks the bytes equal
  // to 0.
  return unsigned(_mm_movemask_epi8(b) | _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())));
}

// Whether the 16 bytes at `p` are ASCII without NUL.
bool AsciiBlock(const char* p) { return NonAsciiBits(p) == 0; }
#endif

// Whether the 8 bytes at `p` are ASCII without NUL.
bool AsciiWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t word;
  std::memcpy(&word, p, 8);
  // A zero byte borrows when 1 is subtracted, which sets its top bit. The borrow may also flag a
  // 0x01 byte above it, but that does no harm, as the word already holds a zero.
  uint64_t has_zero = (word - kOnes) & ~word & kHighs;
  return ((word & kHighs) | has_zero) == 0;
}

// "/" or "/" followed by non-empty elements of [A-Za-z0-9_] split by "/".
bool ValidObjectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  // Checked apart because the loops below only compare a slash with the byte before it, so "/a/"
  // would pass them.
  if (path.back() == '/') return false;
#if defined(__SSE2__)
  if (path.size() >= 16) {
    return EveryBlockValid<16>(path, [&path](const char* p, size_t at) {
      // The byte before the block is looked up in the path itself, so a "//" split between two
      // blocks is still found.
      return PathBlockValid(p, at > 0 && path[at - 1] == '/');
    });
  }
#endif
  bool after_slash = false;
  for (char c : path) {
    bool slash = c == '/';
    if (slash ? after_slash : !PathElementChar(c)) return false;
    after_slash = slash;
  }
  return true;
}

// Valid UTF-8 without NUL bytes, as D-Bus strings must be: the whole check.
[[gnu::noinline]] bool ValidUtf8Throughout(std::string_view s) {
#if defined(__SSE2__)
  if (s.size() >= 16 &&
      EveryBlockValid<16>(s, [](const char* p, size_t) { return AsciiBlock(p); })) {
    return true;
  }
#endif
  if (s.size() >= 8 && EveryBlockValid<8>(s, [](const char* p, size_t) { return AsciiWord(p); })) {
    return true;
  }
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// ValidUtf8Throughout, with a quick pass for the common case. `readable`
// bytes from the start of `s` may be read (its size or more): most strings
// of a listing are short ("loaded", "active", ""), and where 16 bytes may be
// read one block passes such a string whole, the bytes after it left out.
[[gnu::always_inline]] inline bool ValidUtf8(std::string_view s, [[maybe_unused]] size_t readable) {
#if defined(__SSE2__)
  if (s.size() < 16 && readable >= 16 && (NonAsciiBits(s.data()) & ((1u << s.size()) - 1)) == 0) {
    return true;
  }
#endif
  return ValidUtf8Throughout(s);
}

// Writes little-endian to match the 'l' that EncodeMethodCall puts first. It adds no padding, so
// `out` must already be at a multiple of 4.
void Put32(std::string* out, uint32_t v) {
  char bytes[4];
  v = std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
  std::memcpy(bytes, &v, 4);
  out->append(bytes, 4);
}

// Counts from the start of `out`, so `out` must begin with the message's first byte.
void Pad(std::string* out, size_t alignment) { out->resize(AlignUp(out->size(), alignment), '\0'); }

// A field is a struct of a code and a variant. Code, signature length 1, type letter and NUL take
// 4 bytes after the 8-byte boundary, which leaves the text's length aligned to 4. The value "Ping"
// makes 4 + 4 + 4 + 1 = 13 bytes.
void PutStringField(std::string* out, uint8_t code, char type, std::string_view value) {
  Pad(out, 8);
  out->push_back(char(code));
  out->push_back(1);
  out->push_back(type);
  out->push_back('\0');
  Put32(out, uint32_t(value.size()));
  out->append(value);
  out->push_back('\0');
}

}  // namespace

// Several types in a row, such as "su", pass, and so does an empty signature. Callers that need
// exactly one type compare CompleteTypeLength with the size.
bool ValidSignature(std::string_view signature) {
  if (signature.size() > kMaxSignature) return false;
  while (!signature.empty()) {
    size_t n = CompleteTypeLength(signature);
    if (n == 0) return false;
    signature.remove_prefix(n);
  }
  return true;
}

std::string EncodeMethodCall(const MethodCall& call, uint32_t serial) {
  std::string out;
  out.push_back('l');
  out.push_back(char(MessageType::kMethodCall));
  out.push_back(0);  // flags: a reply is expected, the bus may start the service
  out.push_back(1);  // protocol version
  Put32(&out, 0);    // body length
  Put32(&out, serial);
  Put32(&out, 0);  // header fields' length, filled in below
  PutStringField(&out, kPath, 'o', call.path);
  if (!call.interface.empty()) PutStringField(&out, kInterface, 's', call.interface);
  PutStringField(&out, kMember, 's', call.member);
  if (!call.destination.empty()) PutStringField(&out, kDestination, 's', call.destination);
  // Taken before the last Pad, because the length leaves out the padding after the final field.
  // Path "/" and member "Ping" alone end at 26 and, after padding to 32, at 45: the length is 29
  // and the message 48 bytes.
  uint32_t fields = uint32_t(out.size() - kFixedHeaderSize);
  std::string length;
  Put32(&length, fields);
  out.replace(12, 4, length);
  Pad(&out, 8);
  return out;
}

Result<size_t> MessageLength(const char* header) {
  const char* h = header;
  if (h[0] != 'l' && h[0] != 'B') return Fail("dbus: invalid message: unknown byte order");
  if (h[3] != 1) return Fail("dbus: invalid message: unsupported protocol version");
  bool big = h[0] == 'B';
  // 64 bits wide, so that a body length near 4 GiB cannot wrap the sum below and slip under the
  // limit.
  uint64_t body = Load32(h + 4, big);
  uint64_t fields = Load32(h + 12, big);
  if (fields > kMaxArraySize) return Fail("dbus: invalid message: header too long");
  uint64_t total = AlignUp(kFixedHeaderSize + fields, 8) + body;
  if (total > kMaxMessageSize) return Fail("dbus: invalid message: message too long");
  return size_t(total);
}

Result<Message> DecodeMessage(std::unique_ptr<char[]> data, size_t size) {
  auto invalid = [](std::string_view why) {
    return Fail("dbus: invalid message: " + std::string(why));
  };
  if (size < kFixedHeaderSize) return invalid("too short");
  auto length = MessageLength(data.get());
  if (!length) return std::unexpected(length.error());
  if (*length != size) return invalid("length mismatch");

  Message m;
  const char* h = data.get();
  m.big_endian = h[0] == 'B';
  uint8_t type = uint8_t(h[1]);
  // An unknown type is no error: the message still decodes, as kInvalid, and skips the checks for
  // required fields below.
  m.type = type >= 1 && type <= 4 ? MessageType(type) : MessageType::kInvalid;
  m.flags = uint8_t(h[2]);
  m.serial = Load32(h + 8, m.big_endian);
  if (m.serial == 0) return invalid("zero serial");
  size_t fields_end = kFixedHeaderSize + Load32(h + 12, m.big_endian);

  // Positions count from the start of the message, so alignment comes out right, and the end at
  // `fields_end` keeps a field from running into the body.
  BodyReader r(h, kFixedHeaderSize, fields_end, m.big_endian);
  bool have_reply_serial = false;
  while (r.ok() && r.position() < fields_end) {
    uint8_t code;
    std::string_view sig;
    // A break leaves the reader failed, which the AtEnd test after the loop reports. A length that
    // counts padding after the last field fails here too, since no code byte follows the padding.
    if (!r.Align(8) || !r.ReadByte(&code) || !r.ReadSignature(&sig)) break;
    // An empty signature gets past this test, as both sides are 0, but then matches no wanted type
    // and fails in the switch.
    if (CompleteTypeLength(sig) != sig.size()) return invalid("bad header field type");
    auto read_text = [&](char want, std::string_view* out) {
      if (sig != std::string_view(&want, 1)) return false;
      return want == 'o'   ? r.ReadObjectPath(out)
             : want == 'g' ? r.ReadSignature(out)
                           : r.ReadString(out);
    };
    bool ok = true;
    // A field that occurs twice keeps its last value.
    switch (code) {
      case kPath:
        ok = read_text('o', &m.path);
        break;
      case kInterface:
        ok = read_text('s', &m.interface);
        break;
      case kMember:
        ok = read_text('s', &m.member);
        break;
      case kErrorName:
        ok = read_text('s', &m.error_name);
        break;
      case kDestination:
        ok = read_text('s', &m.destination);
        break;
      case kSender:
        ok = read_text('s', &m.sender);
        break;
      case kSignature:
        ok = read_text('g', &m.signature);
        break;
      case kReplySerial:
        ok = sig == "u" && r.ReadUint32(&m.reply_serial);
        have_reply_serial = true;
        break;
      default: {  // kUnixFds and codes this client does not know
        std::string_view rest = sig;
        // The value is still checked while it is skipped, so a malformed unknown field fails the
        // message.
        ok = r.SkipValue(&rest);
      }
    }
    if (!ok) return invalid("bad header field");
  }
  if (!r.AtEnd()) return invalid("bad header fields");
  m.body_offset = AlignUp(fields_end, 8);
  // These 0 to 7 bytes lie past the reader's end, so its own padding check never sees them.
  for (size_t i = fields_end; i < m.body_offset; i++) {
    if (h[i] != 0) return invalid("nonzero padding");
  }
  switch (m.type) {
    case MessageType::kMethodCall:
      if (m.path.empty() || m.member.empty()) return invalid("method call without path or member");
      break;
    case MessageType::kSignal:
      if (m.path.empty() || m.interface.empty() || m.member.empty()) {
        return invalid("signal without path, interface or member");
      }
      break;
    case MessageType::kError:
      if (m.error_name.empty()) return invalid("error without a name");
      // An error is also a reply, so it needs a reply serial as well as a name.
      [[fallthrough]];
    case MessageType::kMethodReturn:
      if (!have_reply_serial || m.reply_serial == 0) return invalid("reply without serial");
      break;
    case MessageType::kInvalid:
      break;
  }
  // Moving the pointer leaves the bytes where they are, so the views taken above stay valid.
  m.data = std::move(data);
  m.size = size;
  return m;
}

// Need, SkipPadding and ReadRawString run for every field of a listing, so
// they are built into their callers even where the build is for size.
[[gnu::always_inline]] inline bool BodyReader::Need(size_t n) {
  if (!ok_ || n > end_ - pos_) return Bad();
  return true;
}

[[gnu::always_inline]] inline bool BodyReader::SkipPadding(size_t alignment) {
  size_t aligned = AlignUp(pos_, alignment);
  if (!ok_ || aligned > end_) return Bad();
  for (size_t at = pos_; at < aligned; at++) {
    if (data_[at] != 0) return Bad();
  }
  pos_ = aligned;
  return true;
}

bool BodyReader::Align(size_t alignment) { return SkipPadding(alignment); }

bool BodyReader::ReadByte(uint8_t* value) {
  if (!Need(1)) return false;
  *value = uint8_t(data_[pos_++]);
  return true;
}

bool BodyReader::ReadUint32(uint32_t* value) {
  if (!SkipPadding(4) || !Need(4)) return false;
  *value = Load32(data_ + pos_, big_endian_);
  pos_ += 4;
  return true;
}

bool BodyReader::ReadUint64(uint64_t* value) {
  if (!Align(8) || !Need(8)) return false;
  // The halves follow the byte order too: the number 1 arrives as a = 0, b = 1 in big-endian and a
  // = 1, b = 0 in little-endian.
  uint32_t a = Load32(data_ + pos_, big_endian_), b = Load32(data_ + pos_ + 4, big_endian_);
  *value = big_endian_ ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a);
  pos_ += 8;
  return true;
}

// ReadUint32 and Need written out after the padding: strings are most of
// what a listing is made of.
[[gnu::always_inline]] inline bool BodyReader::ReadRawString(std::string_view* value) {
  if (!SkipPadding(4) || end_ - pos_ < 4) return Bad();
  size_t length = Load32(data_ + pos_, big_endian_);
  size_t start = pos_ + 4;
  if (length >= end_ - start || data_[start + length] != '\0') return Bad();
  *value = std::string_view(data_ + start, length);
  pos_ = start + length + 1;
  return true;
}

bool BodyReader::ReadString(std::string_view* value) {
  if (!ReadRawString(value)) return false;
  size_t readable = end_ - size_t(value->data() - data_);
  return ValidUtf8(*value, readable) || Bad();
}

bool BodyReader::ReadObjectPath(std::string_view* value) {
  // A valid path is plain ASCII without NUL, so it needs no UTF-8 check.
  return ReadRawString(value) && (ValidObjectPath(*value) || Bad());
}

bool BodyReader::ReadSignature(std::string_view* value) {
  uint8_t length;
  if (!ReadByte(&length) || !Need(size_t(length) + 1)) return false;
  std::string_view s(data_ + pos_, length);
  if (data_[pos_ + length] != '\0' || !ValidSignature(s)) return Bad();
  pos_ += size_t(length) + 1;
  *value = s;
  return true;
}

bool BodyReader::BeginArray(size_t element_alignment, size_t* end) {
  uint32_t length;
  // The array's length leaves out the padding before its first element, so Align must come before
  // `*end` is set. With the length field at 16 and alignment 8, elements start at 24, and a length
  // of 16 ends them at 40. An empty array has this padding too.
  if (!ReadUint32(&length) || length > kMaxArraySize || !Align(element_alignment)) return Bad();
  if (!Need(length)) return false;
  *end = pos_ + length;
  return true;
}

bool BodyReader::SkipValue(std::string_view* signature, int depth) {
  if (depth > kMaxDepth || signature->empty()) return Bad();
  char c = (*signature)[0];
  size_t type_length = CompleteTypeLength(*signature);
  if (type_length == 0) return Bad();
  std::string_view type = signature->substr(0, type_length);
  // Removed before the value is read, so that repeated calls on one view walk a struct's members
  // in turn.
  signature->remove_prefix(type_length);
  std::string_view text;
  switch (c) {
    case 'y': {
      uint8_t b;
      return ReadByte(&b);
    }
    case 'n':
    case 'q':
      return Align(2) && Need(2) && (pos_ += 2, true);
    case 'b':
    case 'i':
    case 'u':
    case 'h': {
      uint32_t v;
      if (!ReadUint32(&v)) return false;
      // A boolean takes four bytes, and only 0 and 1 are valid.
      return c != 'b' || v <= 1 || Bad();
    }
    case 'x':
    case 't':
    case 'd': {
      uint64_t v;
      return ReadUint64(&v);
    }
    case 's':
      return ReadString(&text);
    case 'o':
      return ReadObjectPath(&text);
    case 'g':
      return ReadSignature(&text);
    case 'v': {
      std::string_view inner;
      if (!ReadSignature(&inner) || CompleteTypeLength(inner) != inner.size()) return Bad();
      return SkipValue(&inner, depth + 1);
    }
    case 'a': {
      std::string_view element = type.substr(1);
      size_t end;
      if (!BeginArray(Alignment(element[0]), &end)) return false;
      size_t saved_end = end_;
      // Narrowing the reader's end stops an element from reading past its array. The old end is
      // put back below on failure as well as success.
      end_ = end;
      // Each element takes at least one byte, so the loop ends.
      while (ok_ && pos_ < end_) {
        if (element[0] == '{') {  // a dict entry: key and value
          // Drops the braces: "{sv}" becomes "sv", from which the two calls take the key and then
          // the value.
          std::string_view members = element.substr(1, element.size() - 2);
          if (!Align(8) || !SkipValue(&members, depth + 1) || !SkipValue(&members, depth + 1)) {
            break;
          }
        } else {
          std::string_view rest = element;
          if (!SkipValue(&rest, depth + 1)) break;
        }
      }
      // The elements must fill the stated length exactly; one cut off by it has already failed the
      // reader.
      bool exact = ok_ && pos_ == end_;
      end_ = saved_end;
      return exact || Bad();
    }
    case '(': {
      if (!Align(8)) return false;
      std::string_view members = type.substr(1, type.size() - 2);
      while (!members.empty()) {
        if (!SkipValue(&members, depth + 1)) return false;
      }
      return true;
    }
    default:
      return Bad();
  }
}

}  // namespace valmond::dbus
