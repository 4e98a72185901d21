/*
 * Splits a D-Bus address into its entries and reads the Unix socket ones, and supplies the system
 * bus address. Each entry gets its own result, in the order written, so a bad one does not hide
 * those after it.
 */
#include "pkg/dbus/address.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include "pkg/dbus/error.h"

namespace valmond::dbus {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves %-escapes; a malformed escape is kept as it stands.
std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    // Both hex digits must be there: "%2f" gives 2 * 16 + 15 = 47, a slash, while "%2" at the end
    // stays as it is.
    if (value[i] == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 &&
        HexDigit(value[i + 2]) >= 0) {
      out.push_back(char(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

Result<UnixAddress> ParseUnix(std::string_view params) {
  UnixAddress address;
  bool has_path = false, has_abstract = false;
  while (!params.empty()) {
    size_t comma = params.find(',');
    std::string_view pair = params.substr(0, comma);
    params = comma == std::string_view::npos ? "" : params.substr(comma + 1);
    size_t eq = pair.find('=');
    // Pairs without '=' are passed over, as are unknown keys further down. A repeated key
    // overwrites the earlier value.
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq);
    if (key == "path") {
      has_path = true;
      address.path = Unescape(pair.substr(eq + 1));
    } else if (key == "abstract") {
      has_abstract = true;
      address.path = Unescape(pair.substr(eq + 1));
      address.abstract = true;
    }
  }
  if (has_path && has_abstract) return Fail("dbus: invalid address (both path and abstract set)");
  if (!has_path && !has_abstract) {
    return Fail("dbus: invalid address (neither path nor abstract set)");
  }
  return address;
}

}  // namespace

// The result is never empty: an empty address, or the empty piece after a trailing ';', yields a
// "no transport" error entry.
std::vector<Result<UnixAddress>> ParseAddress(std::string_view address) {
  std::vector<Result<UnixAddress>> entries;
  for (;;) {
    size_t semicolon = address.find(';');
    // Without a semicolon the count is npos, which takes all that is left.
    std::string_view entry = address.substr(0, semicolon);
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      entries.emplace_back(Fail("dbus: invalid bus address (no transport)"));
    } else if (entry.substr(0, colon) != "unix") {
      entries.emplace_back(Fail("dbus: invalid bus address (invalid or unsupported transport)"));
    } else {
      entries.push_back(ParseUnix(entry.substr(colon + 1)));
    }
    if (semicolon == std::string_view::npos) break;
    address.remove_prefix(semicolon + 1);
  }
  return entries;
}

std::string SystemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable set to nothing counts as unset and gives the default.
  if (env && *env) return env;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

}  // namespace valmond::dbus
