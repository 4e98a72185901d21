// The D-Bus wire format: building method calls and decoding messages of
// either byte order, strictly (alignment, padding, lengths and limits).
#ifndef VALMOND_PKG_DBUS_WIRE_H_
#define VALMOND_PKG_DBUS_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/dbus/error.h"

namespace valmond::dbus {

inline constexpr size_t kFixedHeaderSize = 16;  // up to the header fields' length
inline constexpr uint32_t kMaxMessageSize = 128u << 20;
inline constexpr uint32_t kMaxArraySize = 64u << 20;

enum class MessageType : uint8_t { kInvalid = 0, kMethodCall, kMethodReturn, kError, kSignal };

struct MethodCall {
  std::string_view destination;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
};

// The bytes of `call` with `serial`: little-endian, no body, no flags.
std::string EncodeMethodCall(const MethodCall& call, uint32_t serial);

// The whole length of the message that starts with these 16 bytes, or why
// they cannot start one.
Result<size_t> MessageLength(const char* header);

// A received message. Its texts point into `data`, which it owns.
struct Message {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  bool big_endian = false;
  MessageType type = MessageType::kInvalid;  // kInvalid: a type this client does not know
  uint8_t flags = 0;
  uint32_t serial = 0;
  uint32_t reply_serial = 0;
  std::string_view path, interface, member, error_name, destination, sender;
  std::string_view signature;  // of the body
  size_t body_offset = 0;      // from the start of the message, 8-aligned
};

// Decodes a whole message of `size` bytes (as MessageLength gave).
Result<Message> DecodeMessage(std::unique_ptr<char[]> data, size_t size);

// Reads values from a message body. Alignment is counted from the start of
// the message, as the format requires. Each read checks bounds, padding and
// well-formedness; after a failure every read fails.
class BodyReader {
 public:
  explicit BodyReader(const Message& message)
      : data_(message.data.get()),
        end_(message.size),
        pos_(message.body_offset),
        big_endian_(message.big_endian) {}
  BodyReader(const char* data, size_t begin, size_t end, bool big_endian)
      : data_(data), end_(end), pos_(begin), big_endian_(big_endian) {}

  bool Align(size_t alignment);
  bool ReadByte(uint8_t* value);
  bool ReadUint32(uint32_t* value);
  bool ReadUint64(uint64_t* value);
  bool ReadString(std::string_view* value);      // s
  bool ReadObjectPath(std::string_view* value);  // o
  bool ReadSignature(std::string_view* value);   // g
  // Reads an array's length and aligns to its first element (whose
  // alignment is `element_alignment`); `*end` is where the array stops.
  bool BeginArray(size_t element_alignment, size_t* end);
  // Skips one value of the single complete type at the start of `signature`
  // and removes that type from `signature`.
  bool SkipValue(std::string_view* signature, int depth = 0);

  size_t position() const { return pos_; }
  size_t end() const { return end_; }
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == end_; }

 private:
  bool Need(size_t n);
  bool SkipPadding(size_t alignment);           // Align, for the reads within
  bool ReadRawString(std::string_view* value);  // length, bytes and NUL only
  bool Bad() { return ok_ = false; }

  const char* data_;
  size_t end_;
  size_t pos_;
  bool big_endian_;
  bool ok_ = true;
};

// Whether `signature` is one or more complete types within the limits.
bool ValidSignature(std::string_view signature);

}  // namespace valmond::dbus

#endif  // VALMOND_PKG_DBUS_WIRE_H_
