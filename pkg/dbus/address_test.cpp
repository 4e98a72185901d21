/*
 * Checks how a D-Bus address string is split into alternatives and decoded, and which address is
 * chosen for the system bus. A table drives one test body that looks at the first alternative,
 * good or bad; separate tests cover several alternatives in a row and the environment variable.
 */
#include "pkg/dbus/address.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <string>
#include "tests/support/case_name.h"

namespace valmond::dbus {
namespace {

struct AddressCase {
  std::string address;
  // The text is the expected path when the entry parses and the expected error otherwise, so a row
  // with the wrong outcome fails on the comparison.
  std::string path_or_error;
  bool abstract = false;
};
VALMOND_PRINT_CASE_AS(AddressCase, address)

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, FirstAlternative) {
  auto entries = ParseAddress(GetParam().address);
  // An empty address must still give one entry, holding an error.
  ASSERT_FALSE(entries.empty());
  if (entries[0]) {
    EXPECT_EQ(entries[0]->path, GetParam().path_or_error);
    EXPECT_EQ(entries[0]->abstract, GetParam().abstract);
  } else {
    EXPECT_EQ(entries[0].error().text, GetParam().path_or_error);
  }
}

// "%20" and "%2c" decode to a space and a comma, while the malformed "%zz" stays as written.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressTest,
    ::testing::Values(
        AddressCase{"unix:path=/run/dbus/system_bus_socket", "/run/dbus/system_bus_socket"},
        AddressCase{"unix:guid=abc,path=/tmp/a%20b%2c", "/tmp/a b,"},
        AddressCase{"unix:abstract=/tmp/dbus-x", "/tmp/dbus-x", true},
        AddressCase{"unix:path=/x%zz", "/x%zz"},
        AddressCase{"/run/bus", "dbus: invalid bus address (no transport)"},
        AddressCase{"", "dbus: invalid bus address (no transport)"},
        AddressCase{"tcp:host=localhost,port=1",
                    "dbus: invalid bus address (invalid or unsupported transport)"},
        AddressCase{"unix:", "dbus: invalid address (neither path nor abstract set)"},
        AddressCase{"unix:tmpdir=/tmp", "dbus: invalid address (neither path nor abstract set)"},
        AddressCase{"unix:path=/a,abstract=b",
                    "dbus: invalid address (both path and abstract set)"}),
    VALMOND_CASE_NAMES(address));

// A bad alternative keeps its place: tcp is entry 0, so /a and /b are entries 1 and 2.
TEST(ParseAddress, Alternatives) {
  auto entries = ParseAddress("tcp:host=x;unix:path=/a;unix:path=/b");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0]);
  EXPECT_EQ(entries[1]->path, "/a");
  EXPECT_EQ(entries[2]->path, "/b");
}

TEST(SystemBusAddress, EnvironmentOrDefault) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/elsewhere", 1);
  EXPECT_EQ(SystemBusAddress(), "unix:path=/elsewhere");
  // Set but empty must give the same default as unset.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "", 1);
  EXPECT_EQ(SystemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(SystemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
}

}  // namespace
}  // namespace valmond::dbus
