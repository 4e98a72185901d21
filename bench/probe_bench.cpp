// Micro-benchmarks of the probe's steps at sizes well past real hosts: a
// state file of 100,000 counters and a listing of 50,000 units.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/state_json.h"
#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/internal/updater.h"
#include "cmd/valmond/list_units.h"
#include "pkg/dbus/message_builder_for_test.h"

namespace valmond {
namespace {

// Counters cycle through -1, 0, 1, 2 and 3: i = 0 gives -1, i = 4 gives 3 and i = 5 gives -1
// again, so the state holds negative values as well as positive ones at any size used here.
internal::State MakeState(int64_t n) {
  internal::State state;
  for (int64_t i = 0; i < n; i++) state.Units["unit-" + std::to_string(i) + ".service"] = i % 5 - 1;
  return state;
}

// A directory of its own for the state file, removed at exit.
struct BenchDir {
  std::string path;
  BenchDir() {
    char tmpl[] = "/tmp/valmond-bench.XXXXXX";
    // mkdtemp writes the name it chose over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

std::string StatePath() {
  // Made on the first call and kept for later ones, so every store and load in this process meets
  // at the same path.
  static BenchDir dir;
  return dir.path + "/state.json";
}

void BM_MarshalState(benchmark::State& s) {
  internal::State state = MakeState(s.range(0));
  // The state is built before the loop, so only the marshalling is timed; DoNotOptimize keeps the
  // compiler from dropping a result nobody reads.
  for (auto _ : s) benchmark::DoNotOptimize(internal::MarshalState(state.Units));
  s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_MarshalState)->Range(1000, 100000)->Complexity();

void BM_UnmarshalState(benchmark::State& s) {
  std::string text = internal::MarshalState(MakeState(s.range(0)).Units);
  for (auto _ : s) benchmark::DoNotOptimize(internal::UnmarshalState(text));
  s.SetBytesProcessed(int64_t(text.size()) * s.iterations());
  s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_UnmarshalState)->Range(1000, 100000)->Complexity();

// A whole run's state work: load, filter 10 units, update, store.
void BM_LoadFilterUpdateStore(benchmark::State& s) {
  // Stored once before the timing starts, so that the first pass already finds a file to load.
  internal::StoreTo(MakeState(s.range(0)), StatePath());
  internal::Units units;
  std::vector<std::string> names;
  // Picks unit-0, unit-7 and so on up to unit-63, which are in the state even at the smallest size
  // of 1000.
  for (int i = 0; i < 10; i++) names.push_back("unit-" + std::to_string(i * 7) + ".service");
  for (auto _ : s) {
    // Each pass loads the file that the pass before it stored, so reading and writing the file are
    // both part of the time.
    internal::State state = internal::LoadStateFrom(StatePath());
    internal::Updater updater = internal::NewUpdater(state, 3);
    for (const auto& [unit, status] : internal::FilterBy(units, names))
      updater.Update(unit, status);
    internal::StoreTo(state, StatePath());
  }
  s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_LoadFilterUpdateStore)
    ->Range(1000, 100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// A ListUnits reply of `n` units named unit-<i>.service.
std::string ListingReply(int64_t n, std::vector<std::string>* names) {
  for (int64_t i = 0; i < n; i++) names->push_back("unit-" + std::to_string(i) + ".service");
  return dbus::testing::BuildReply(false, 2, 1, "a(ssssssouso)",
                                   dbus::testing::BuildUnitsBody(false, *names));
}

void BM_DecodeUnits(benchmark::State& s) {
  std::vector<std::string> names;
  std::string bytes = ListingReply(s.range(0), &names);
  for (auto _ : s) {
    // DecodeMessage takes the buffer over, so each pass needs a fresh copy, and the timing
    // includes that allocation and memcpy. The buffer is left uninitialised because the next line
    // fills all of it.
    auto data = std::make_unique_for_overwrite<char[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    auto message = dbus::DecodeMessage(std::move(data), bytes.size());
    auto units = DecodeUnits(std::move(*message));
    benchmark::DoNotOptimize(units);
  }
  s.SetBytesProcessed(int64_t(bytes.size()) * s.iterations());
  s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_DecodeUnits)->Range(1000, 50000)->Complexity();

void BM_FilterBy(benchmark::State& s) {
  std::vector<std::string> names;
  std::string bytes = ListingReply(s.range(0), &names);
  auto data = std::make_unique<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  auto units = DecodeUnits(std::move(*dbus::DecodeMessage(std::move(data), bytes.size())));
  // Needs at least ten names, which the range's lower end of 1000 ensures. Decoding is done by
  // now, so the loop times the filter alone.
  std::vector<std::string> wanted(names.begin(), names.begin() + 10);
  for (auto _ : s) benchmark::DoNotOptimize(internal::FilterBy(*units, wanted));
  s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_FilterBy)->Range(1000, 50000)->Complexity();

}  // namespace
}  // namespace valmond

BENCHMARK_MAIN();
