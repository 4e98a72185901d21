// The message decoder on arbitrary bytes, as if read from the socket: the
// length check, the header, and the body as a ListUnits reply and as
// values of its own signature.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/list_units.h"
#include "pkg/dbus/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace valmond;
  if (size < dbus::kFixedHeaderSize) return 0;
  auto length = dbus::MessageLength(reinterpret_cast<const char*>(data));
  if (!length || *length != size) return 0;
  auto bytes = std::make_unique<char[]>(size);
  std::memcpy(bytes.get(), data, size);
  auto message = dbus::DecodeMessage(std::move(bytes), size);
  if (!message) return 0;
  dbus::BodyReader reader(*message);
  std::string_view signature = message->signature;
  while (!signature.empty() && reader.SkipValue(&signature)) {
  }
  auto units = DecodeUnits(std::move(*message));
  if (units) {
    for (const internal::Unit& unit : units->records) {
      if (unit.name.data() == nullptr && !unit.name.empty()) __builtin_trap();
    }
  }
  return 0;
}
