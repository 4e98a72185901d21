/*
 * Decides which log records get written by counting them in a table of hashed slots. Allow picks a
 * row by level and a slot by message hash, then adds to that slot's count or starts it again once
 * its window has ended. Table makes the table on first use, and threads share it through atomics,
 * without a lock.
 */
#include "pkg/logging/sampler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace valmond::logging {

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

Sampler::~Sampler() { std::free(slots_.load()); }

Sampler::Slot* Sampler::Table() {
  Slot* table = slots_.load(std::memory_order_acquire);
  if (table) return table;
  auto* made = static_cast<Slot*>(std::calloc(size_t{kLevels} * kSlots, sizeof(Slot)));
  if (!made) return nullptr;
  // When this fails, it loads the winner's pointer into `table`, which is what gets returned
  // below.
  if (slots_.compare_exchange_strong(table, made, std::memory_order_acq_rel)) return made;
  std::free(made);  // another thread made it first
  return table;
}

bool Sampler::Allow(int level, std::string_view message, int64_t now_ns) {
  int row = level + 1;
  if (row < 0 || row >= kLevels) return true;
  Slot* table = Table();
  if (!table) return true;
  // Level 2 is row 3, so a hash of 5000 gives index 3 * 4096 + 904 = 13192.
  Slot& slot = table[size_t(row) * kSlots + Fnv1a32(message) % kSlots];
  std::atomic_ref<uint64_t> count(slot.count);
  std::atomic_ref<int64_t> window_end(slot.window_end_ns);

  uint64_t n;
  int64_t end = window_end.load();
  if (now_ns < end) {
    n = count.fetch_add(1) + 1;
  } else if (window_end.compare_exchange_strong(end, now_ns + kWindowNs)) {
    count.store(1);
    n = 1;
  } else {
    n = count.fetch_add(1) + 1;  // another thread opened the window
  }
  // The 100th record passes, the 101st to 199th do not, and the 200th does: (200 - 100) % 100 is
  // 0.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace valmond::logging
