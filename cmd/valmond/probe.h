// One probe as valmond runs it, for the programs built on it: the units
// listed (the state file found, locked and read while systemd builds its
// reply), counted, and the counters stored. The state file's lock, its
// descriptors and the connection to the manager are held until the Probe
// goes, so that what a caller keeps beside the counters is kept under the
// lock too; valmond, which never lets its Probe go, leaves closing them to
// its exit.
#ifndef VALMOND_CMD_VALMOND_PROBE_H_
#define VALMOND_CMD_VALMOND_PROBE_H_

#include <optional>
#include <string>
#include <vector>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_file.h"
#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/options.h"
#include "pkg/dbus/connection.h"

namespace valmond {

class Probe {
 public:
  explicit Probe(const Options& options) : options_(options), state_file_(options.state_file) {}

  // Lists, counts and stores. Where the units could not be listed, returns
  // the listing's error, and nothing is counted, stored or logged: the
  // state file is left as it was. What became of the state file is
  // state_outcome().
  std::optional<std::string> Run();

  // Each unit asked for and the active state systemd listed it in ("" for
  // a unit it did not list).
  const internal::UnitStatuses& statuses() const { return statuses_; }
  // The units declared failed in this run.
  const std::vector<std::string>& declared() const { return declared_; }
  // The counters as stored.
  const internal::State& state() const { return state_; }
  // The state file's path, walked.
  const internal::StatePath& state_path() { return state_file_.Path(); }
  // What the run's load and store met.
  const internal::StateOutcome& state_outcome() const { return state_file_.outcome(); }

 private:
  const Options& options_;
  std::optional<dbus::Connection> bus_;  // open while the Probe is
  internal::StateFile state_file_;
  internal::UnitStatuses statuses_;
  std::vector<std::string> declared_;
  internal::State state_;
};

}  // namespace valmond

#endif  // VALMOND_CMD_VALMOND_PROBE_H_
