#include "cmd/valmond/internal/units.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::internal {

UnitNames::UnitNames(const std::vector<std::string>& names) : sorted_(names.begin(), names.end()) {
  std::ranges::sort(sorted_);
}

bool UnitNames::Contains(std::string_view name) const {
  return std::ranges::binary_search(sorted_, name);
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
