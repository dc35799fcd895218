// The base build of the mapping table and its JSON dump at 100,000 tagged
// triggers: the default group and five OID groups, two hosts per trigger.
// A counting operator new reports the bytes a table keeps and the peak
// growth while building or dumping; the resident-set growth of the first
// build is reported beside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "relvane/tables/mapping_table.h"

// GCC pairs the replaced operator new with the free() in operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counting is switched on only while memory is measured, so that it does not
// weigh on the timings.
std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

void track(void* p) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  std::int64_t now = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

void untrack(void* p) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  track(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  untrack(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using relvane::MappingTable;
using relvane::zabbix::Trigger;

constexpr int kTriggers = 100000;
const std::string kBase = "1.3.6.1.4.1.3043.7.55";

const std::map<std::string, std::string>& oidGroups() {
  static const std::map<std::string, std::string> g = {
      {"core", "1.3.6.1.4.1.3043.7.61"},   {"edge", "1.3.6.1.4.1.3043.7.62"},
      {"storage", "1.3.6.1.4.1.3043.7.63"}, {"db", "1.3.6.1.4.1.3043.7.64"},
      {"web", "1.3.6.1.4.1.3043.7.65"},
  };
  return g;
}

const std::vector<Trigger>& triggers() {
  static const std::vector<Trigger> list = [] {
    const char* groups[] = {"", "core", "edge", "storage", "db", "web"};
    std::vector<Trigger> out;
    out.reserve(kTriggers);
    for (int i = 0; i < kTriggers; ++i) {
      Trigger t;
      t.TriggerID = std::to_string(20000 + i);
      t.Description = fmt::format("High CPU utilization (over 90% for 5m) on host-{}", i);
      t.Severity = i % 6;
      t.Tags.push_back({"OIDSuffix", std::to_string(i + 1)});
      t.Tags.push_back({"scope", "performance"});
      if (const char* g = groups[i % 6]; *g) t.Tags.push_back({"OIDGroup", g});
      t.Hosts.push_back({std::to_string(10000 + i), fmt::format("web-{:05}.example.net", i)});
      t.Hosts.push_back({std::to_string(50000 + i), fmt::format("db-{:05}.example.net", i)});
      out.push_back(std::move(t));
    }
    return out;
  }();
  return list;
}

long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096;
}

constexpr double kMB = 1024.0 * 1024.0;

struct Memory {
  double tableMB = 0;      // kept by one built table
  double buildPeakMB = 0;  // peak growth from the decoded answer to the built table
  double rssMB = 0;        // resident-set growth of that first build
  double dumpPeakMB = 0;   // peak growth while dumping it
  double docMB = 0;
};

// Measured once, on the first build of the process. Memory freed while
// counting is off is not subtracted, so nothing is freed in between.
const Memory& memory() {
  static const Memory m = [] {
    Memory out;
    const auto& list = triggers();
    long rss0 = residentBytes();
    gLive.store(0);
    gPeak.store(0);
    gCounting.store(true);
    static MappingTable table;  // kept: freeing it would confuse the counts
    auto answer = list;  // the decoded answer, which the build takes over and frees
    table.Rebuild(std::move(answer), oidGroups(), kBase);
    out.tableMB = static_cast<double>(gLive.load()) / kMB;
    out.buildPeakMB = static_cast<double>(gPeak.load()) / kMB;
    out.rssMB = static_cast<double>(residentBytes() - rss0) / kMB;
    std::int64_t live = gLive.load();
    gPeak.store(live);
    {
      std::string doc = table.JSONString();
      out.docMB = static_cast<double>(doc.size()) / kMB;
    }
    out.dumpPeakMB = static_cast<double>(gPeak.load() - live) / kMB;
    gCounting.store(false);
    if (table.GetElementsCount() != kTriggers) std::abort();
    return out;
  }();
  return m;
}

void BM_BaseBuild(benchmark::State& state) {
  const auto& list = triggers();
  const Memory& mem = memory();
  MappingTable table;
  table.Rebuild(list, oidGroups(), kBase);
  for (auto _ : state) {
    state.PauseTiming();
    auto answer = list;  // the build takes its answer over, as in the daemon
    state.ResumeTiming();
    table.Rebuild(std::move(answer), oidGroups(), kBase);  // includes dropping the previous maps
  }
  state.counters["table_MB"] = mem.tableMB;
  state.counters["build_peak_MB"] = mem.buildPeakMB;
  state.counters["rss_delta_MB"] = mem.rssMB;
}
BENCHMARK(BM_BaseBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JSONString(benchmark::State& state) {
  const Memory& mem = memory();
  MappingTable table;
  table.Rebuild(triggers(), oidGroups(), kBase);
  for (auto _ : state) {
    std::string doc = table.JSONString();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["doc_MB"] = mem.docMB;
  state.counters["dump_peak_MB"] = mem.dumpPeakMB;
}
BENCHMARK(BM_JSONString)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
