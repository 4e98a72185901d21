#include "cmd/valmond/probe.h"

#include <optional>
#include <string>

#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/internal/updater.h"
#include "cmd/valmond/list_units.h"

namespace valmond {

std::optional<std::string> Probe::Run() {
  const internal::UnitNames wanted(options_.units);
  // Finding, locking and reading the state file need nothing from systemd,
  // so they are done while the manager builds its reply; nothing is changed
  // or logged there, so a listing that fails leaves the state file as it was.
  auto units = listUnits(
      options_.dbus_call_timeout, &wanted, [this] { state_file_.ReadAhead(); }, &bus_);
  if (!units) return units.error().text;

  state_ = state_file_.Load();
  internal::Updater updater = internal::NewUpdater(state_, options_.failure_threshold);
  statuses_ = internal::FilterBy(*units, options_.units);
  for (const auto& [unit, status] : statuses_) updater.Update(unit, status);
  state_file_.Store(state_);
  declared_ = updater.Declared();
  return std::nullopt;
}

}  // namespace valmond
