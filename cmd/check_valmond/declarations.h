// What check_valmond keeps between its checks, which valmond's counters do
// not tell (after a declaration a counter is -1, as for a unit never seen
// active): each unit it saw declared failed, and when, until the unit is
// seen active again. Engines judge a check by its state, so the check stays
// CRITICAL for as long as that lasts.
//
// The declarations live in a file of the state file's own form ("units"
// mapping each unit to the time of its declaration, in seconds since the
// epoch) beside the state file (side_files.h), read and written under the
// state file's lock, its trust rule and its safe store. The file is made
// only once there is something to keep.
#ifndef VALMOND_CMD_CHECK_VALMOND_DECLARATIONS_H_
#define VALMOND_CMD_CHECK_VALMOND_DECLARATIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/units.h"

namespace valmond::plugin {

// Unit name -> when it was declared failed (seconds since the epoch).
using Declared = std::map<std::string, int64_t>;

class Declarations {
 public:
  // Reads the declarations kept beside the state file at `state`; none
  // where there is no file yet. A file that cannot be read is logged
  // (through internal::Logger, as a state file's is) and counts as none.
  explicit Declarations(const internal::StatePath& state);

  // Applies one probe: the units `declared` in it are held from `now` on;
  // a unit seen active is let go.
  void Apply(const internal::UnitStatuses& statuses, const std::vector<std::string>& declared,
             int64_t now);

  // Writes them back where they changed; failures are logged.
  void Store();

  const Declared& held() const { return held_.Units; }

 private:
  internal::StatePath path_;
  internal::State held_;
  bool changed_ = false;
};

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_DECLARATIONS_H_
