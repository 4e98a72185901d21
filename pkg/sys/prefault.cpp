#include "pkg/sys/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace valmond::sys {

void PrefaultForWriting(void* data, size_t size) {
  const size_t page = size_t(::getpagesize());
  auto* bytes = static_cast<char*>(data);
  // The bytes before the first page that starts inside the buffer.
  const size_t head = (page - reinterpret_cast<uintptr_t>(bytes) % page) % page;
  if (size <= head) return;
  const size_t whole = (size - head) / page * page;
  if (whole == 0) return;
  ::madvise(bytes + head, whole, MADV_POPULATE_WRITE);
}

}  // namespace valmond::sys
