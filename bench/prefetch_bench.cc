// Zabbix calls and time of one cold walk of the default subtree (1,000
// triggers, 10,000 objects, one GetNext per object) against the in-process
// fake Zabbix answering at once or after a delay, with the trigger prefetch
// off (one "trigger.get" per trigger) and on. The query cache keeps records
// for 5 s on the real clock, as the default CacheLifeTime does.
//
//   prefetch_bench [--benchmark_filter=...]
// Arguments of each run: batch (ZabbixAPI.PrefetchBatch), answer delay in ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "relvane/serve/registry.h"
#include "relvane/serve/handler_assignment.h"
#include "relvane/values/handler_context.h"
#include "support/fake_zabbix.h"
#include "zabbix/conn.h"

namespace {

using namespace std::chrono_literals;
using relvane::testsupport::FakeTrigger;
using relvane::testsupport::FakeZabbix;

constexpr int kTriggers = 1000;
constexpr const char* kBase = "1.3.6.1.4.1.3043.7.55";

struct World {
  FakeZabbix fake;
  std::unique_ptr<relvane::zabbix::Connection> conn;
  relvane::MappingTable table;
  relvane::HostgroupTable hostgroups;

  World() {
    std::vector<FakeTrigger> triggers;
    for (int i = 0; i < kTriggers; ++i) {
      FakeTrigger t;
      t.triggerid = std::to_string(30000 + i);
      t.description = fmt::format("Trigger {} on {{HOST.NAME}}", i);
      t.expression = fmt::format("last(/host{}/system.cpu.load)>{}", i, i % 10);
      t.priority = i % 6;
      t.value = i % 4 == 0 ? 1 : 0;
      t.lastchange = 1700000000 + i;
      t.tags = {{"OIDSuffix", std::to_string(i + 1)}};
      t.hosts = {{std::to_string(10000 + i), fmt::format("host{}", i)}};
      triggers.push_back(std::move(t));
    }
    fake.setTriggers(std::move(triggers));
    auto c = relvane::zabbix::Connection::NewConnection(fake.url(), "Admin", "zabbix", 30s);
    if (!c) {
      fmt::print(stderr, "fake Zabbix: {}\n", c.error().text());
      std::exit(1);
    }
    conn = std::move(*c);
    auto tagged = conn->GetOIDSuffixTriggers();
    if (!tagged) std::exit(1);
    table.Rebuild(*tagged, {}, kBase);
  }
};

World& world() {
  static World w;
  return w;
}

// One walk from a cold query cache; returns the number of objects.
std::size_t coldWalk(World& w, std::int64_t batch) {
  relvane::QCache queryCache(5s);
  relvane::TCache transactionCache(2);
  relvane::HandlerContext ctx{queryCache, transactionCache, w.table, w.hostgroups, false, "all", {}, {}, batch, {}};
  relvane::connectHandlers(ctx, *w.conn);
  auto registry = relvane::buildGroupRegistry(ctx, relvane::kDefaultGroup, *w.table.GetGroup(relvane::kDefaultGroup));
  auto at = relvane::agentx::MustParseOID(kBase);
  std::uint32_t tx = 1;
  std::size_t objects = 0;
  while (true) {
    auto a = registry->GetNext(at, false, relvane::agentx::OID(), 1, tx++);
    if (!a.oid) break;
    at = *a.oid;
    ++objects;
  }
  return objects;
}

void BM_ColdWalk(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  World& w = world();
  w.fake.setAnswerDelay(std::chrono::milliseconds(state.range(1)));
  std::int64_t calls = 0, walks = 0;
  for (auto _ : state) {
    w.fake.clearRecords();
    auto objects = coldWalk(w, batch);
    if (objects != 10u * kTriggers) state.SkipWithError("walk cut short");
    calls += w.fake.calls("trigger.get");
    ++walks;
  }
  w.fake.setAnswerDelay(0ms);
  state.counters["calls_per_walk"] = static_cast<double>(calls) / static_cast<double>(walks);
}

BENCHMARK(BM_ColdWalk)
    ->ArgNames({"batch", "delay_ms"})
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({100, 15})
    ->Args({0, 15})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
