// Configure-time check: what the code needs of the compiler and libstdc++,
// std::expected holding move-only and copyable values.
#include <expected>
#include <string>

struct MoveOnly {
  MoveOnly() = default;
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
  std::string text;
};

std::expected<MoveOnly, std::string> Make() { return MoveOnly(); }

int main() {
  auto made = Make();
  auto moved = std::move(made);
  std::expected<std::string, int> text = std::string("x");
  auto copy = text;
  return moved && copy ? 0 : 1;
}
