// The protocol floor: the least any client of systemd's manager must do to
// get its unit list, with nothing else around it. It connects to
// $DBUS_SYSTEM_BUS_ADDRESS (unix:path= only), authenticates with EXTERNAL
// and BEGIN in one write, waits for the OK (systemd's private socket drops a
// message that arrives with BEGIN), sends Hello and ListUnits in one write,
// reads every byte of both replies, and exits 0; 1 on any failure. No checking
// beyond what finding the replies takes: a benchmark's yardstick, not a
// client. Linked statically, so that starting it costs what starting the
// static valmond does.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

void Pad(std::string& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back('\0');
}

void PutU32(std::string& out, uint32_t value) {
  Pad(out, 4);
  out.append(reinterpret_cast<const char*>(&value), 4);  // little-endian host
}

// One header field whose value is a string ('s') or an object path ('o').
void Field(std::string& out, uint8_t code, char type, std::string_view value) {
  Pad(out, 8);
  out.push_back(char(code));
  out.push_back('\1');
  out.push_back(type);
  out.push_back('\0');
  PutU32(out, uint32_t(value.size()));
  out.append(value);
  out.push_back('\0');
}

// A method call with no body, in little-endian order.
std::string Call(uint32_t serial, std::string_view destination, std::string_view path,
                 std::string_view interface, std::string_view member) {
  std::string fields;
  Field(fields, 1, 'o', path);
  Field(fields, 2, 's', interface);
  Field(fields, 3, 's', member);
  Field(fields, 6, 's', destination);
  std::string out = {'l', '\1', '\0', '\1'};
  PutU32(out, 0);  // body length
  PutU32(out, serial);
  PutU32(out, uint32_t(fields.size()));
  out += fields;
  Pad(out, 8);
  return out;
}

bool ReadExactly(int fd, char* buffer, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= size_t(n);
  }
  return true;
}

uint32_t U32At(const char* bytes, bool big) {
  auto b = reinterpret_cast<const unsigned char*>(bytes);
  return big ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
             : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
}

}  // namespace

int main() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || std::strncmp(address, "unix:path=", 10) != 0) return 1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, address + 10, sizeof sa.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;

  std::string uid = std::to_string(::geteuid()), hex;
  for (char c : uid) hex += "3" + std::string(1, c);
  std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\nBEGIN\r\n";
  if (::write(fd, auth.data(), auth.size()) != ssize_t(auth.size())) return 1;
  // "OK <guid>\r\n"
  char line[37];
  if (!ReadExactly(fd, line, sizeof line) || std::strncmp(line, "OK ", 3) != 0) return 1;

  std::string out = Call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
  out += Call(2, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
              "org.freedesktop.systemd1.Manager", "ListUnits");
  if (::write(fd, out.data(), out.size()) != ssize_t(out.size())) return 1;

  // Messages until the second reply (Hello's, then ListUnits'); signals
  // such as NameAcquired are read and passed over.
  for (int replies = 0; replies < 2;) {
    char header[16];
    if (!ReadExactly(fd, header, sizeof header)) return 1;
    bool big = header[0] == 'B';
    size_t fields = U32At(header + 12, big);
    size_t rest = (fields + 7) / 8 * 8 + U32At(header + 4, big);
    auto message = std::make_unique_for_overwrite<char[]>(rest);
    if (!ReadExactly(fd, message.get(), rest)) return 1;
    if (header[1] == 2 || header[1] == 3) replies++;
  }
  return 0;
}
