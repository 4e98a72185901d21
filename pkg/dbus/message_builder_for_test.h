// For tests: writes D-Bus messages byte by byte, in either byte order, so
// that tests can hand the decoder exactly the bytes a peer would send,
// including ones no well-behaved peer sends.
#ifndef VALMOND_PKG_DBUS_MESSAGE_BUILDER_FOR_TEST_H_
#define VALMOND_PKG_DBUS_MESSAGE_BUILDER_FOR_TEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::dbus::testing {

class Bytes {
 public:
  explicit Bytes(bool big_endian, size_t base = 0) : big_(big_endian), base_(base) {}

  Bytes& Align(size_t n) {
    while ((base_ + out_.size()) % n) out_.push_back('\0');
    return *this;
  }
  Bytes& Byte(uint8_t v) {
    out_.push_back(char(v));
    return *this;
  }
  Bytes& U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; i++) out_.push_back(char(v >> (big_ ? 24 - 8 * i : 8 * i)));
    return *this;
  }
  Bytes& Str(std::string_view s) {
    U32(uint32_t(s.size()));
    out_.append(s);
    out_.push_back('\0');
    return *this;
  }
  Bytes& Sig(std::string_view s) {
    Byte(uint8_t(s.size()));
    out_.append(s);
    out_.push_back('\0');
    return *this;
  }
  Bytes& Raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // Writes an array length placeholder; EndArray fills it in.
  size_t BeginArray(size_t element_alignment) {
    U32(0);
    size_t at = out_.size() - 4;
    Align(element_alignment);
    starts_.push_back(out_.size());
    return at;
  }
  Bytes& EndArray(size_t at) {
    uint32_t length = uint32_t(out_.size() - starts_.back());
    starts_.pop_back();
    for (int i = 0; i < 4; i++) out_[at + size_t(i)] = char(length >> (big_ ? 24 - 8 * i : 8 * i));
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  bool big_;
  size_t base_;
  std::string out_;
  std::vector<size_t> starts_;
};

struct HeaderField {
  uint8_t code;
  char type;  // 's', 'o', 'g' or 'u'
  std::string text;
  uint32_t number = 0;
};

// A whole message: fixed header, header fields (plus SIGNATURE when
// `signature` is not empty), padding and `body` (built with base 0 but
// aligned as if it started at an 8-byte boundary, which it does).
inline std::string BuildMessage(bool big_endian, uint8_t type, uint32_t serial,
                                const std::vector<HeaderField>& fields, std::string_view signature,
                                const std::string& body) {
  Bytes h(big_endian);
  h.Byte(big_endian ? 'B' : 'l').Byte(type).Byte(0).Byte(1);
  h.U32(uint32_t(body.size())).U32(serial);
  size_t array = h.BeginArray(8);
  auto field = [&](const HeaderField& f) {
    h.Align(8).Byte(f.code).Sig(std::string(1, f.type));
    if (f.type == 'u') {
      h.U32(f.number);
    } else if (f.type == 'g') {
      h.Sig(f.text);
    } else {
      h.Str(f.text);
    }
  };
  for (const HeaderField& f : fields) field(f);
  if (!signature.empty()) field({8, 'g', std::string(signature)});
  h.EndArray(array).Align(8);
  return h.str() + body;
}

// A method return for `reply_serial`.
inline std::string BuildReply(bool big_endian, uint32_t serial, uint32_t reply_serial,
                              std::string_view signature, const std::string& body) {
  return BuildMessage(big_endian, 2, serial, {{5, 'u', "", reply_serial}}, signature, body);
}

// One ListUnits record per name, all active.
inline std::string BuildUnitsBody(bool big_endian, const std::vector<std::string>& names) {
  Bytes b(big_endian);
  size_t array = b.BeginArray(8);
  for (const std::string& name : names) {
    b.Align(8).Str(name).Str("desc").Str("loaded").Str("active").Str("running").Str("");
    b.Str("/org/freedesktop/systemd1/unit/x").U32(0).Str("").Str("/");
  }
  b.EndArray(array);
  return b.str();
}

}  // namespace valmond::dbus::testing

#endif  // VALMOND_PKG_DBUS_MESSAGE_BUILDER_FOR_TEST_H_
