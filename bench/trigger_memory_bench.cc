// Memory per mapped trigger, without Zabbix: synthetic tagged triggers as
// the base query returns them go through the base build of the mapping
// table and the handler assignment of the default group, as the daemon runs
// them; then the query cache is filled with one record per trigger, as a
// cold walk leaves it.
//
// Each case runs in a child process of its own, so that one case's heap
// does not blur the next one's resident set. Reported per trigger:
//   steady_rss_B  resident growth once the build is done and its input freed
//   peak_rss_B    resident high-water mark during the build (VmHWM)
//   heap_B        heap bytes the built table and registry keep
//   table_heap_B  of which the table's (and the caches', which stay empty)
//   heap_peak_B   heap high-water mark during the build
//   rebuild_*     the same for a second build, while the first one serves
//                 (the daemon's periodic rebuild)
//   objects       registry objects per trigger
// and, for the query cache after a cold walk, resident and heap growth per
// record.
// Resident figures depend on how malloc hands memory back; the heap figures
// count what is allocated.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "agentx/session.h"
#include "platform/memory.h"
#include "relvane/serve/handler_assignment.h"
#include "relvane/serve/registry.h"
#include "relvane/serve/session_directory.h"
#include "relvane/tables/hostgroup_table.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/query_cache.h"
#include "relvane/values/transaction_cache.h"

// GCC pairs the replaced operator new with the free() in operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

void track(void* p) {
  auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t now = gLive.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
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
  gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace relvane;

const std::string kBase = "1.3.6.1.4.1.3043.7.55";

std::string idOf(int i) { return std::to_string(100000 + i); }

// The fields both queries return: expanded description and expression.
zabbix::Trigger expandedRecord(int i) {
  zabbix::Trigger t;
  t.TriggerID = idOf(i);
  t.Description = fmt::format("High CPU utilization on web-{:05}.example", i);
  t.Expression = fmt::format("avg(/web-{:05}.example.net/system.cpu.util,5m)>90 and last()>0", i);
  t.Status = "0";
  t.Severity = i % 6;
  return t;
}

// As the base query returns them: one host with its id, the OIDSuffix tag
// and for half of them one more tag.
std::vector<zabbix::Trigger> taggedTriggers(int n) {
  std::vector<zabbix::Trigger> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    zabbix::Trigger t = expandedRecord(i);
    t.Tags.push_back({"OIDSuffix", std::to_string(i + 1)});
    if (i % 2 == 0) t.Tags.push_back({"scope", "performance"});
    t.Hosts.push_back({std::to_string(10000 + i), fmt::format("web-{:05}.example.net", i)});
    out.push_back(std::move(t));
  }
  return out;
}

// As the query by id returns it: no tags, hosts by technical name only.
zabbix::Trigger walkRecord(int i) {
  zabbix::Trigger t = expandedRecord(i);
  t.LastChange = 1700000000 + i;
  t.Hosts.push_back({"", fmt::format("web-{:05}.example.net", i)});
  return t;
}

long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return 0;
}

// Resets VmHWM to the present resident set (Linux 4.0 and later).
void resetHighWater() {
  std::ofstream("/proc/self/clear_refs") << "5";
  gPeak.store(gLive.load());
}

struct Mark {
  long rssKB = statusKB("VmRSS");
  std::int64_t heap = gLive.load();
};

// What one child reports, in bytes per trigger.
struct Figures {
  double steadyRss, peakRss, heap, heapPeak;
  double rebuildSteadyRss, rebuildPeakRss, rebuildHeap, rebuildHeapPeak;
  double tableHeap;
  double registryObjects;
};

// What the cache child reports, in bytes per record.
struct CacheFigures {
  double rss, heap;
};

// One base build and the handler assignment of the default group, which
// installs its registry in the group's session; the input is freed and its
// pages given back before the assignment, as in the daemon.
// Returns the heap in use between the two.
std::int64_t build(const HandlerContext& ctx, MappingTable& table, SessionDirectory& sessions, int n) {
  {
    auto triggers = taggedTriggers(n);
    table.Rebuild(std::move(triggers), {}, kBase);
  }
  platform::releaseFreedMemory();
  std::int64_t between = gLive.load();
  assignGroupHandlers(ctx, sessions, {kDefaultGroup});
  return between;
}

Figures measure(int n, std::int64_t batch) {
  Figures f{};
  const double per = n;
  QCache queryCache(std::chrono::seconds(300));
  TCache transactionCache(10);
  MappingTable table;
  HostgroupTable hostgroups;
  HandlerContext ctx{queryCache, transactionCache, table, hostgroups, false, "all", {}, {}, batch, {}};
  SessionDirectory sessions;
  auto session = std::make_shared<agentx::Session>(nullptr, std::chrono::seconds(1));
  sessions.add(kDefaultGroup, session);

  Mark start;
  resetHighWater();
  std::int64_t tableHeap = build(ctx, table, sessions, n) - start.heap;
  Mark built;
  f.tableHeap = static_cast<double>(tableHeap) / per;
  auto registry = std::dynamic_pointer_cast<AgentXHandler>(session->Handler());
  if (!registry || registry->size() != 10u * static_cast<std::size_t>(n)) std::abort();
  f.steadyRss = static_cast<double>(built.rssKB - start.rssKB) * 1024 / per;
  f.peakRss = static_cast<double>(statusKB("VmHWM") - start.rssKB) * 1024 / per;
  f.heap = static_cast<double>(built.heap - start.heap) / per;
  f.heapPeak = static_cast<double>(gPeak.load() - start.heap) / per;
  f.registryObjects = static_cast<double>(registry->size()) / per;

  // The periodic rebuild: the new table and registry are made while the
  // old ones serve, then replace them.
  resetHighWater();
  registry.reset();
  build(ctx, table, sessions, n);
  Mark rebuilt;
  f.rebuildSteadyRss = static_cast<double>(rebuilt.rssKB - start.rssKB) * 1024 / per;
  f.rebuildPeakRss = static_cast<double>(statusKB("VmHWM") - start.rssKB) * 1024 / per;
  f.rebuildHeap = static_cast<double>(rebuilt.heap - start.heap) / per;
  f.rebuildHeapPeak = static_cast<double>(gPeak.load() - start.heap) / per;

  return f;
}

// The query cache after a cold walk of n triggers: one complete record each.
CacheFigures measureCache(int n) {
  QCache queryCache(std::chrono::seconds(300));
  Mark before;
  for (int i = 0; i < n; ++i) queryCache.Push(idOf(i), std::make_shared<const zabbix::Trigger>(walkRecord(i)));
  Mark filled;
  if (queryCache.Length() != static_cast<std::uint64_t>(n)) std::abort();
  return CacheFigures{static_cast<double>(filled.rssKB - before.rssKB) * 1024 / n,
                      static_cast<double>(filled.heap - before.heap) / n};
}

// Runs fn() in a child and hands its figures back through a pipe.
template <typename Fn>
auto inChild(Fn fn) {
  using Out = decltype(fn());
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(fds[0]);
    Out f = fn();
    ssize_t w = write(fds[1], &f, sizeof f);
    _exit(w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(fds[1]);
  Out f{};
  ssize_t r = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (r != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return f;
}

void BM_MemoryPerTrigger(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::int64_t batch = state.range(1);
  Figures f{};
  for (auto _ : state) f = inChild([&] { return measure(n, batch); });
  state.counters["steady_rss_B"] = f.steadyRss;
  state.counters["peak_rss_B"] = f.peakRss;
  state.counters["heap_B"] = f.heap;
  state.counters["heap_peak_B"] = f.heapPeak;
  state.counters["rebuild_rss_B"] = f.rebuildSteadyRss;
  state.counters["rebuild_peak_rss_B"] = f.rebuildPeakRss;
  state.counters["rebuild_heap_B"] = f.rebuildHeap;
  state.counters["rebuild_heap_peak_B"] = f.rebuildHeapPeak;
  state.counters["table_heap_B"] = f.tableHeap;
  state.counters["objects"] = f.registryObjects;
}
// PrefetchBatch 100 (the default) and 250.
BENCHMARK(BM_MemoryPerTrigger)
    ->ArgsProduct({{10000, 50000, 100000}, {100, 250}})
    ->ArgNames({"triggers", "batch"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_QueryCacheAfterColdWalk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  CacheFigures f{};
  for (auto _ : state) f = inChild([&] { return measureCache(n); });
  state.counters["rss_B"] = f.rss;
  state.counters["heap_B"] = f.heap;
}
BENCHMARK(BM_QueryCacheAfterColdWalk)->Arg(100000)->ArgName("triggers")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
