// A fast stand-in for systemd's manager, for benchmarks at sizes a real
// manager reaches only slowly. Built on sd-bus, not on valmond's client.
//
// Usage: fake_manager_sdbus BUS_ADDRESS COUNT
// Serves COUNT active units named bench-NNNNN.service: Manager.ListUnits,
// and the ActiveState property of each unit object (what `systemctl
// is-active` reads). Prints "ready" once it owns org.freedesktop.systemd1.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> names;

// systemd's object path of a unit: /org/freedesktop/systemd1/unit/ and the
// name with every byte outside [A-Za-z0-9] as _xx.
std::string UnitPath(const std::string& name) {
  std::string path = "/org/freedesktop/systemd1/unit/";
  for (unsigned char c : name) {
    if (isalnum(c)) {
      path += char(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "_%02x", c);
      path += buf;
    }
  }
  return path;
}

int ListUnits(sd_bus_message* call, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
  for (const std::string& name : names) {
    std::string path = UnitPath(name);
    sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), "bench unit", "loaded", "active",
                          "exited", "", path.c_str(), 0u, "", "/");
  }
  sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int ActiveState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "active");
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", ListUnits, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", ActiveState, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s BUS_ADDRESS COUNT\n", argv[0]);
    return 2;
  }
  int count = atoi(argv[2]);
  for (int i = 1; i <= count; i++) {
    char name[64];
    snprintf(name, sizeof name, "bench-%05d.service", i);
    names.emplace_back(name);
  }
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", kManager, nullptr);
  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit",
                             "org.freedesktop.systemd1.Unit", kUnit, nullptr, nullptr);
  if (sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
    fprintf(stderr, "cannot own org.freedesktop.systemd1\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
