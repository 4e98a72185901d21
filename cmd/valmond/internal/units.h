// systemd's unit listing and its reduction to the units asked for.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_UNITS_H_
#define VALMOND_CMD_VALMOND_INTERNAL_UNITS_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::internal {

// One record of ListUnits. The texts point into the listing's storage.
struct Unit {
  std::string_view name;
  std::string_view description;
  std::string_view load_state;
  std::string_view active_state;
  std::string_view sub_state;
  std::string_view followed;
  std::string_view object_path;
  uint32_t job_id = 0;
  std::string_view job_type;
  std::string_view job_path;
};

// The records of one listing, in systemd's order, and the bytes they point
// into (moving a Units keeps its records valid).
struct Units {
  std::unique_ptr<char[]> storage;
  std::vector<Unit> records;
};

// The names a run asks for, so that a listing keeps only their records as
// it is decoded.
class UnitNames {
 public:
  explicit UnitNames(const std::vector<std::string>& names);
  bool Contains(std::string_view name) const;

 private:
  // Nearly every listed name is not asked for; a mark per name asked for,
  // taken from its length and middle bytes, turns most of them away before
  // the search.
  static size_t Mark(std::string_view name);

  std::vector<std::string_view> sorted_;  // views of the caller's names
  std::bitset<256> marks_;
};

// Active state by unit name.
using UnitStatuses = std::map<std::string, std::string, std::less<>>;

// Maps each requested name to its unit's active state ("" when systemd does
// not list it). When two records share a name the later one counts.
UnitStatuses FilterBy(const Units& units, const std::vector<std::string>& names);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_UNITS_H_
