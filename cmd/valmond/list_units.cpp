#include "cmd/valmond/list_units.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/valmond/internal/units.h"
#include "pkg/dbus/address.h"
#include "pkg/dbus/connection.h"
#include "pkg/dbus/error.h"
#include "pkg/dbus/wire.h"
#include "pkg/sys/sys_error.h"

namespace valmond {
namespace {

constexpr std::string_view kUnitsType = "a(ssssssouso)";

// Reads one unit record; false if the bytes do not hold one.
bool ReadUnit(dbus::BodyReader& r, internal::Unit* u) {
  return r.Align(8) && r.ReadString(&u->name) && r.ReadString(&u->description) &&
         r.ReadString(&u->load_state) && r.ReadString(&u->active_state) &&
         r.ReadString(&u->sub_state) && r.ReadString(&u->followed) &&
         r.ReadObjectPath(&u->object_path) && r.ReadUint32(&u->job_id) &&
         r.ReadString(&u->job_type) && r.ReadObjectPath(&u->job_path);
}

// The system bus, or as root, when that fails, systemd's private socket;
// each attempt bounded by `connect_timeout`, `first` sent as soon as it may
// and `meanwhile` run once it is out, only the first time.
dbus::Result<dbus::Connection> ConnectToManager(std::chrono::nanoseconds connect_timeout,
                                                const dbus::MethodCall* first,
                                                const std::function<void()>& meanwhile) {
  bool ran = false;
  std::function<void()> once = [&] {
    if (!ran && meanwhile) meanwhile();
    ran = true;
  };
  auto bus = dbus::Connection::Open(dbus::SystemBusAddress(), /*hello=*/true,
                                    DeadlineAfter(connect_timeout), first, once);
  if (bus || ::geteuid() != 0) return bus;
  // root can reach the manager directly, without a bus.
  return dbus::Connection::Open(dbus::kSystemdPrivateAddress, /*hello=*/false,
                                DeadlineAfter(connect_timeout), first, once);
}

// A deadline that ran out while connecting says so, and which bound it was,
// so that it is never taken for the call timeout's.
dbus::Error NameTheConnectBound(dbus::Error error) {
  if (error.text == dbus::kDeadlineExceeded) {
    error.text = "dbus: connecting: deadline exceeded after " +
                 std::to_string(kConnectTimeout.count()) + "s";
  }
  return error;
}

}  // namespace

dbus::Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  dbus::Deadline now = dbus::Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now + timeout;
  if (timeout > dbus::Deadline::max() - now) return dbus::Deadline::max();
  return now + timeout;
}

dbus::Result<internal::Units> DecodeUnits(dbus::Message reply, const internal::UnitNames* keep) {
  if (reply.signature != kUnitsType) {
    return dbus::Fail("dbus: type mismatch: reply has type \"" + std::string(reply.signature) +
                      "\", expected \"" + std::string(kUnitsType) + "\"");
  }
  internal::Units units;
  dbus::BodyReader r(reply);
  size_t end = 0;
  if (r.BeginArray(8, &end)) {
    if (!keep) units.records.reserve((end - r.position()) / 128);
    internal::Unit unit;
    while (r.position() < end && ReadUnit(r, &unit)) {
      if (!keep || keep->Contains(unit.name)) units.records.push_back(unit);
    }
  }
  if (!r.AtEnd() || r.position() != end) {
    return dbus::Fail("dbus: malformed reply of type \"" + std::string(kUnitsType) + "\"");
  }
  // The records point into the reply's bytes, which now belong to the list.
  units.storage = std::move(reply.data);
  return units;
}

namespace {

dbus::Result<internal::Units> ListUnitsOnce(std::chrono::nanoseconds timeout,
                                            const internal::UnitNames* keep,
                                            const std::function<void()>& meanwhile,
                                            std::optional<dbus::Connection>* kept) {
  static constexpr dbus::MethodCall kListUnits{"org.freedesktop.systemd1",
                                               "/org/freedesktop/systemd1",
                                               "org.freedesktop.systemd1.Manager", "ListUnits"};
  // The call goes out with the connection's last step, unless it must fail
  // at once. Its deadline starts only once connected, as the timeout bounds
  // the call alone.
  // The state file is read ahead while the manager answers Hello and the
  // call.
  bool send_now = timeout > std::chrono::nanoseconds::zero();
  auto connection = ConnectToManager(kConnectTimeout, send_now ? &kListUnits : nullptr, meanwhile);
  if (!connection) return std::unexpected(NameTheConnectBound(connection.error()));
  dbus::Deadline deadline = DeadlineAfter(timeout);
  auto reply = send_now ? connection->AwaitReply(connection->first_serial(), deadline)
                        : connection->Call(kListUnits, deadline);
  if (!reply) return std::unexpected(reply.error());
  if (kept) *kept = std::move(*connection);
  return DecodeUnits(std::move(*reply), keep);
}

}  // namespace

dbus::Result<internal::Units> listUnits(std::chrono::nanoseconds timeout,
                                        const internal::UnitNames* keep,
                                        const std::function<void()>& meanwhile,
                                        std::optional<dbus::Connection>* kept) {
  // Running out of memory (a reply larger than the process may hold) fails
  // the listing like any other fault; the run goes on.
  try {
    return ListUnitsOnce(timeout, keep, meanwhile, kept);
  } catch (const std::bad_alloc&) {
    return dbus::Fail("dbus: " + sys::ErrnoText(ENOMEM));
  }
}

}  // namespace valmond
