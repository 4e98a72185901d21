#include "cmd/valmond/internal/units.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace valmond::internal {
namespace {

Units Listing(std::initializer_list<std::pair<std::string_view, std::string_view>> records) {
  Units units;
  for (auto [name, state] : records) {
    Unit unit;
    unit.name = name;
    unit.active_state = state;
    units.records.push_back(unit);
  }
  return units;
}

TEST(FilterBy, EveryRequestedNameOnce) {
  Units units = Listing({{"a.service", "active"},
                         {"b.service", "failed"},
                         {"a.service", "inactive"},  // listed twice: the later one counts
                         {"c.service", "active"}});
  UnitStatuses got =
      FilterBy(units, {"a.service", "missing.service", "b.service", "a.service", "", " c.service"});
  EXPECT_EQ(got, (UnitStatuses{{"a.service", "inactive"},
                               {"b.service", "failed"},
                               {"missing.service", ""},
                               {"", ""},
                               {" c.service", ""}}));
}

TEST(FilterBy, EmptyListingAndNoNames) {
  EXPECT_EQ(FilterBy(Units{}, {"a"}), (UnitStatuses{{"a", ""}}));
  EXPECT_TRUE(FilterBy(Listing({{"a", "active"}}), {}).empty());
}

}  // namespace
}  // namespace valmond::internal
