// D-Bus server addresses: "unix:path=/run/dbus/system_bus_socket",
// alternatives separated by ';', values %-escaped.
#ifndef VALMOND_PKG_DBUS_ADDRESS_H_
#define VALMOND_PKG_DBUS_ADDRESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/dbus/error.h"

namespace valmond::dbus {

struct UnixAddress {
  std::string path;       // a file system path, or an abstract name
  bool abstract = false;  // in the abstract socket namespace
};

// The alternatives of `address` in order; each is a socket to try, or the
// reason it cannot be used.
std::vector<Result<UnixAddress>> ParseAddress(std::string_view address);

// The system bus: DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the
// standard socket.
std::string SystemBusAddress();

inline constexpr std::string_view kSystemdPrivateAddress = "unix:path=/run/systemd/private";

}  // namespace valmond::dbus

#endif  // VALMOND_PKG_DBUS_ADDRESS_H_
