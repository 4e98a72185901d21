// Asking systemd's manager for its units over D-Bus.
#ifndef VALMOND_CMD_VALMOND_LIST_UNITS_H_
#define VALMOND_CMD_VALMOND_LIST_UNITS_H_

#include <chrono>

#include "cmd/valmond/internal/units.h"
#include "pkg/dbus/error.h"
#include "pkg/dbus/wire.h"

namespace valmond {

// How long connecting (socket, authentication, Hello) may take; the call
// timeout starts only once connected.
inline constexpr std::chrono::seconds kConnectTimeout{25};

// Connects to the system bus (as root, falling back to systemd's private
// socket), calls ListUnits with `timeout`, and disconnects.
dbus::Result<internal::Units> listUnits(std::chrono::nanoseconds timeout);

// Decodes a ListUnits reply: one value of type a(ssssssouso).
dbus::Result<internal::Units> DecodeUnits(dbus::Message reply);

// `now + timeout`, saturating instead of overflowing.
dbus::Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

}  // namespace valmond

#endif  // VALMOND_CMD_VALMOND_LIST_UNITS_H_
