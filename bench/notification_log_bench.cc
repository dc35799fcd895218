// What numbering and logging one notification costs the send path: the
// transaction before the Notify (number + row + trim) and the one after it
// (taken or not), with the store's full sync, on the file system the
// directory given lives on (RELVANE_BENCH_DIR, default the working
// directory), and in memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "relvane/traps/notification_log.h"

namespace {

relvane::LoggedNotification sample() {
  relvane::LoggedNotification n;
  n.time = 1800000000;
  n.trapOID = "1.3.6.1.4.1.3043.0";
  n.triggerID = "23456";
  n.eventID = "98765432101";
  n.value = 1;
  n.severity = 4;
  return n;
}

void run(benchmark::State& state, relvane::NotificationLog& log) {
  for (auto _ : state) {
    auto n = log.begin(sample());
    if (!n) state.SkipWithError(n.error().text().c_str());
    benchmark::DoNotOptimize(log.finish(*n, true));
  }
}

void BM_OnDisk(benchmark::State& state) {
  const char* base = std::getenv("RELVANE_BENCH_DIR");
  std::filesystem::path dir = std::filesystem::path(base ? base : ".") / ("notification-log-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    auto log = relvane::NotificationLog::open(dir, static_cast<std::size_t>(state.range(0)));
    if (!log) {
      state.SkipWithError(log.error().text().c_str());
      return;
    }
    run(state, **log);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OnDisk)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_InMemory(benchmark::State& state) {
  auto log = relvane::NotificationLog::inMemory(static_cast<std::size_t>(state.range(0)), 1);
  run(state, *log);
}
BENCHMARK(BM_InMemory)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
