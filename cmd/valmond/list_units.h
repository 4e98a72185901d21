// Asking systemd's manager for its units over D-Bus.
#ifndef VALMOND_CMD_VALMOND_LIST_UNITS_H_
#define VALMOND_CMD_VALMOND_LIST_UNITS_H_

#include <chrono>
#include <functional>
#include <optional>

#include "cmd/valmond/internal/units.h"
#include "pkg/dbus/connection.h"
#include "pkg/dbus/error.h"
#include "pkg/dbus/wire.h"

namespace valmond {

// How long connecting (socket, authentication, Hello) may take; the call
// timeout starts only once connected.
inline constexpr std::chrono::seconds kConnectTimeout{25};

// Connects to the system bus (as root, falling back to systemd's private
// socket), calls ListUnits with `timeout`, and disconnects. Keeps the
// records of the units `keep` names, or all of them where it is null.
// `meanwhile`, where given, runs once the call is on its way, while the
// manager builds its reply; the timeout starts after it. Where `kept` is
// given, a connection that answered is left there, open, for its holder to
// close (a run about to end leaves that to its exit).
dbus::Result<internal::Units> listUnits(std::chrono::nanoseconds timeout,
                                        const internal::UnitNames* keep = nullptr,
                                        const std::function<void()>& meanwhile = {},
                                        std::optional<dbus::Connection>* kept = nullptr);

// Decodes a ListUnits reply: one value of type a(ssssssouso). Every record
// is checked; those `keep` does not name (where it is not null) are not
// kept.
dbus::Result<internal::Units> DecodeUnits(dbus::Message reply,
                                          const internal::UnitNames* keep = nullptr);

// `now + timeout`, saturating instead of overflowing.
dbus::Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

}  // namespace valmond

#endif  // VALMOND_CMD_VALMOND_LIST_UNITS_H_
