// Per-level, per-message sampling of log records: within one-second windows,
// the first 100 records of a level and message pass, then every 100th.
#ifndef VALMOND_PKG_LOGGING_SAMPLER_H_
#define VALMOND_PKG_LOGGING_SAMPLER_H_

#include <atomic>
#include <cstdint>
#include <string_view>

namespace valmond::logging {

class Sampler {
 public:
  static constexpr int kLevels = 7;  // DEBUG (-1) to FATAL (5)
  static constexpr uint32_t kSlots = 4096;
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kWindowNs = 1'000'000'000;

  Sampler() = default;
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Counts a record of `level` (-1..5) with `message` at `now_ns` and says
  // whether it is written. Safe to call from several threads.
  bool Allow(int level, std::string_view message, int64_t now_ns);

 private:
  struct Slot {
    uint64_t count;
    int64_t window_end_ns;
  };
  // The table, made on the first record, so that a run that logs nothing
  // never maps it; null when it cannot be had.
  Slot* Table();

  // Zeroed pages from calloc: untouched rows cost no memory.
  std::atomic<Slot*> slots_{nullptr};
};

// 32-bit FNV-1a.
uint32_t Fnv1a32(std::string_view bytes);

}  // namespace valmond::logging

#endif  // VALMOND_PKG_LOGGING_SAMPLER_H_
