/*
 * Checks the two ways a unit listing is narrowed to requested names: FilterBy, which maps names to
 * active states, and UnitNames, which answers membership. The membership test compares Contains
 * with a plain std::set over many short and near-miss names.
 */
#include "cmd/valmond/internal/units.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace valmond::internal {
namespace {

// Leaves storage null: the records view the caller's string literals, which outlive the listing.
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
  // Six requests give five entries, as "a.service" merges with its repeat. The leading space in "
  // c.service" keeps it from matching the listed "c.service".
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

// Every name up to three bytes long over a few bytes (a high one and NUL
// among them), and names of the lengths and middle bytes asked for, is
// found exactly when it was asked for.
TEST(UnitNames, FindsExactlyTheNamesAskedFor) {
  using namespace std::string_literals;
  const std::vector<std::string> asked = {"a.service", "b.service", "ab",           "",
                                          "\xff",      "zz\0z"s,    "sshd.service", "sshd.servicf"};
  const std::set<std::string> expected(asked.begin(), asked.end());
  // Holds views into asked, which must stay alive and unchanged while names is used.
  const UnitNames names(asked);
  // "a.servicf" has the length and middle bytes "a.servic" of "a.service", so both get the same
  // mark and only the binary search can reject it.
  std::vector<std::string> candidates = {
      "", "a.servicf", "c.service", "sshd.service ", "sshd.servic", "sshe.service", "zz\0y"s, "zz"};
  const std::string bytes = {'a', 'b', 'z', '\0', '\xff', '.'};
  // Adds 6 + 36 + 216 = 258 names of one to three bytes.
  for (char x : bytes) {
    candidates.emplace_back(1, x);
    for (char y : bytes) {
      candidates.push_back({x, y});
      for (char z : bytes) candidates.push_back({x, y, z});
    }
  }
  candidates.insert(candidates.end(), asked.begin(), asked.end());
  for (const std::string& name : candidates) {
    EXPECT_EQ(names.Contains(name), expected.contains(name)) << "name \"" << name << "\"";
  }
}

}  // namespace
}  // namespace valmond::internal
