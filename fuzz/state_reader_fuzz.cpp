// The state file reader on arbitrary bytes; whatever it accepts must write
// and read back to the same counters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/valmond/internal/state_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace valmond::internal;
  auto first = UnmarshalState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first || !*first) return 0;
  std::string text = MarshalState(**first);
  auto second = UnmarshalState(text);
  if (!second || !*second || **second != **first) __builtin_trap();
  if (MarshalState(**second) != text) __builtin_trap();
  return 0;
}
