#include "cmd/valmond/internal/units.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::internal {

UnitNames::UnitNames(const std::vector<std::string>& names) : sorted_(names.begin(), names.end()) {
  std::ranges::sort(sorted_);
  for (std::string_view name : sorted_) marks_.set(Mark(name));
}

size_t UnitNames::Mark(std::string_view name) {
  // Eight bytes from the middle (where names of one family differ most,
  // "bench-0001.service"), mixed with the length.
  uint64_t middle = 0;
  if (name.size() >= 8) {
    std::memcpy(&middle, name.data() + (name.size() - 8) / 2, 8);
  } else if (!name.empty()) {
    std::memcpy(&middle, name.data(), name.size());
  }
  return size_t(((middle ^ name.size()) * 0x9e3779b97f4a7c15ull) >> 56);
}

bool UnitNames::Contains(std::string_view name) const {
  return marks_.test(Mark(name)) && std::ranges::binary_search(sorted_, name);
}

UnitStatuses FilterBy(const Units& units, const std::vector<std::string>& names) {
  UnitStatuses result;
  for (const std::string& name : names) result.emplace(name, "");
  // One pass over the listing; only the requested names are looked up, so
  // a long listing costs no index of its own.
  for (const Unit& unit : units.records) {
    auto it = result.find(unit.name);
    if (it != result.end()) it->second = unit.active_state;
  }
  return result;
}

}  // namespace valmond::internal
