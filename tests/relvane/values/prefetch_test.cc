// The batched trigger prefetch (ZabbixAPI.PrefetchBatch) against the fake
// Zabbix server through the real client: "trigger.get" calls per walk of a
// 1,000-trigger subtree, the values it serves, and its failure paths.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "relvane/layout/trigger_fields.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "relvane/serve/registry.h"
#include "relvane/values/debug.h"
#include "relvane/serve/handler_assignment.h"
#include "relvane/values/trigger_prefetch.h"
#include "relvane/values/trigger_values.h"
#include "support/fake_zabbix.h"
#include "zabbix/conn.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeFault;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;

constexpr const char* kBase = "1.3.6.1.4.1.3043.7.55";

std::string idOf(int i) { return std::to_string(50000 + i); }

// Trigger i has the OID suffix i + 1; ids do not follow the suffix order
// everywhere, so the order is the registry's and not the ids'.
std::vector<FakeTrigger> makeTriggers(int n) {
  std::vector<FakeTrigger> out;
  for (int i = 0; i < n; ++i) {
    FakeTrigger t;
    t.triggerid = idOf(i % 2 == 0 ? i : n - i);
    t.description = "Trigger " + t.triggerid + " on {HOST.NAME}";
    t.expression = fmt::format("last(/host{}/item)>{}", i, i % 7);
    t.value = i % 3 == 0 ? 1 : 0;
    t.priority = i % 6;
    t.state = i % 11 == 0 ? 1 : 0;
    t.status = i % 13 == 0 ? "1" : "0";
    t.lastchange = 1700000000 + i;
    t.tags = {{"OIDSuffix", std::to_string(i + 1)}};
    t.hosts = {{std::to_string(10000 + i), fmt::format("host{}", i)}};
    if (i % 5 == 0) t.hosts.push_back({std::to_string(20000 + i), fmt::format("db{}", i)});
    out.push_back(std::move(t));
  }
  return out;
}

struct Walked {
  std::vector<std::pair<std::string, std::string>> objects;  // OID, value
};

class Prefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.setTriggers(makeTriggers(kTriggers));
    auto c = zabbix::Connection::NewConnection(fake.url(), "Admin", "zabbix", 20s);
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(*c);
    auto tagged = conn->GetOIDSuffixTriggers();
    ASSERT_TRUE(tagged) << tagged.error().text();
    table.Rebuild(*tagged, {}, kBase);
    fake.clearRecords();
  }

  // A context over the given caches; every answer of the API costs
  // `perCall` on the caches' clock, as a server that takes that long would.
  std::unique_ptr<HandlerContext> context(std::int64_t batch, std::chrono::milliseconds perCall) {
    return context(batch, perCall, queryCache, transactionCache);
  }
  std::unique_ptr<HandlerContext> context(std::int64_t batch, std::chrono::milliseconds perCall, QCache& qc,
                                          TCache& tc) {
    auto ctx = std::make_unique<HandlerContext>(
        HandlerContext{qc, tc, table, hostgroups, false, "all", {}, {}, batch, {}});
    ctx->triggerByID = [this, perCall](const std::string& id) {
      auto r = conn->GetTriggerByID(id, false);
      clock.advance(perCall);
      return r;
    };
    ctx->triggersByIDs = [this, perCall](const std::vector<std::string>& ids) {
      auto r = conn->GetTriggersByIDs(ids, false);
      clock.advance(perCall);
      return r;
    };
    return ctx;
  }

  std::shared_ptr<AgentXHandler> registry(const HandlerContext& ctx) {
    return buildGroupRegistry(ctx, kDefaultGroup, *table.GetGroup(kDefaultGroup));
  }

  // GetNext from the base to the end, one request (transaction) per object,
  // as snmpwalk asks.
  Walked walk(const AgentXHandler& r) {
    Walked w;
    agentx::OID at = agentx::MustParseOID(kBase);
    std::uint32_t tx = 1;
    while (true) {
      auto a = r.GetNext(at, false, agentx::OID(), 7, tx++);
      if (!a.oid) break;
      at = *a.oid;
      std::string v = a.value.isInteger()   ? std::to_string(a.value.asInteger())
                      : a.value.isGauge32() ? std::to_string(a.value.asGauge32()) + "u"
                      : a.value.isText()    ? "\"" + a.value.asText() + "\""
                                            : "?";
      w.objects.emplace_back(at.String(), v);
    }
    return w;
  }

  static constexpr int kTriggers = 1000;
  FakeZabbix fake;
  std::unique_ptr<zabbix::Connection> conn;
  testing::FakeClock clock;
  QCache queryCache{5s, clock.fn()};
  TCache transactionCache{2};
  MappingTable table;
  HostgroupTable hostgroups;
  testing::CapturedLog log;
};

// A walk meets every trigger once per column. When fetching one column
// takes longer than CacheLifeTime (10 calls x 600 ms > 5 s), records expire
// before the walk comes back for the next column and are fetched again;
// with a lifetime longer than the walk each trigger is fetched once, and a
// walk right after fetches nothing. Only the calls move the clock here.
TEST_F(Prefetch, ColumnsAgainstCacheLifeTime) {
  struct Case {
    std::chrono::seconds lifeTime;
    std::chrono::milliseconds perCall;
    int minCold, maxCold;
    int minWarm;  // 0: none at all
  } cases[] = {
      {5s, 400ms, 10, 10, 0},  // the column's 4 s fit: once each
      {5s, 600ms, 11, 11 * 10, 1},
      {60s, 600ms, 10, 10, 0},
      {60s, 7s, 11, 11 * 10, 1},  // 70 s of fetching outlast even a minute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("CacheLifeTime {} s, {} ms per call", c.lifeTime.count(), c.perCall.count()));
    QCache qc(c.lifeTime, clock.fn());
    TCache tc(2);
    auto ctx = context(100, c.perCall, qc, tc);
    auto r = registry(*ctx);
    fake.clearRecords();
    ASSERT_EQ(walk(*r).objects.size(), fieldCount(kTriggerSubtree) * kTriggers);
    int cold = fake.calls("trigger.get");
    EXPECT_GE(cold, c.minCold);
    EXPECT_LE(cold, c.maxCold);
    fake.clearRecords();
    ASSERT_EQ(walk(*r).objects.size(), fieldCount(kTriggerSubtree) * kTriggers);
    if (c.minWarm == 0) EXPECT_EQ(fake.calls("trigger.get"), 0);
    else EXPECT_GE(fake.calls("trigger.get"), c.minWarm);
  }
}

// The debug lines of the handlers, for the tests that read them.
class PrefetchDebug : public Prefetch {
 protected:
  void SetUp() override {
    Prefetch::SetUp();
    setDebugEnabled(true);
  }
  void TearDown() override { setDebugEnabled(false); }
};

TEST_F(Prefetch, CallsPerColdWalk) {
  struct Case {
    std::int64_t batch;
    std::chrono::milliseconds perCall;
    int wantCalls;
  } cases[] = {
      // One at a time: one call per trigger for the first column; when a
      // column takes longer than CacheLifeTime (1,000 x 15 ms > 5 s), every
      // column fetches every trigger again.
      {0, 0ms, kTriggers},
      {0, 15ms, 11 * kTriggers},
      {1, 0ms, kTriggers},  // a batch of one is no batch
      {100, 0ms, kTriggers / 100},
      {100, 15ms, kTriggers / 100},
      {7, 0ms, (kTriggers + 6) / 7},
      {1000, 15ms, 1},
  };
  std::optional<Walked> reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("batch {}, {} ms per call", c.batch, c.perCall.count()));
    QCache qc(5s, clock.fn());  // every walk starts cold
    TCache tc(2);
    auto ctx = context(c.batch, c.perCall, qc, tc);
    fake.clearRecords();

    Walked w = walk(*registry(*ctx));
    ASSERT_EQ(w.objects.size(), fieldCount(kTriggerSubtree) * kTriggers);
    EXPECT_EQ(fake.calls("trigger.get"), c.wantCalls);
    EXPECT_LE(fake.calls("trigger.get"), c.batch > 1 ? kTriggers / c.batch + 10 : 11 * kTriggers);
    // Every value as the one-at-a-time walk served it.
    if (!reference) reference = w;
    else EXPECT_TRUE(w.objects == reference->objects);

    for (const auto& req : fake.requests("trigger.get")) {
      auto params = nlohmann::json::parse(req.params);
      if (c.batch <= 1) {
        // Byte for byte the query by id.
        EXPECT_EQ(req.params.rfind(R"({"expandDescription":true,"expandExpression":true,"limit":1,)", 0), 0u);
      } else {
        EXPECT_FALSE(params.contains("limit")) << req.params;
        EXPECT_LE(params["triggerids"].size(), static_cast<std::size_t>(c.batch));
      }
    }
  }
  // Spot checks of the reference against the fake's data.
  ASSERT_TRUE(reference);
  auto find = [&](const std::string& oid) {
    for (const auto& [o, v] : reference->objects)
      if (o == oid) return v;
    return std::string("absent");
  };
  EXPECT_EQ(find(std::string(kBase) + ".2.1"), idOf(0));
  EXPECT_EQ(find(std::string(kBase) + ".4.6"), "\"Trigger " + idOf(995) + " on host5\"");
  EXPECT_EQ(find(std::string(kBase) + ".10.6"), "\"host5,db5\"");
  EXPECT_EQ(find(std::string(kBase) + ".7.14"), "0");  // status "1": disabled
  EXPECT_EQ(find(std::string(kBase) + ".1.1000"), "1000");
}

// Reading ahead through the real client: a cold walk of all columns serves
// what the walk without it serves, with the same calls, each trigger read
// once; a walk right after reads nothing.
TEST_F(Prefetch, ReadAheadWalkServesTheSameWithTheSameCalls) {
  QCache qc(5s, clock.fn());
  TCache tc(2);
  auto plain = context(100, 0ms, qc, tc);
  Walked reference = walk(*registry(*plain));
  ASSERT_EQ(fake.calls("trigger.get"), kTriggers / 100);

  QCache qc2(5s, clock.fn());
  TCache tc2(2);
  auto ctx = context(100, 0ms, qc2, tc2);
  FetchAhead ahead(qc2, ctx->triggersByIDs, 100);
  ctx->fetchAhead = &ahead;
  fake.clearRecords();
  Walked w = walk(*registry(*ctx));
  EXPECT_TRUE(w.objects == reference.objects);
  EXPECT_EQ(fake.calls("trigger.get"), kTriggers / 100);
  std::set<std::string> seen;
  for (const auto& req : fake.requests("trigger.get")) {
    auto params = nlohmann::json::parse(req.params);
    for (const auto& id : params["triggerids"]) {
      EXPECT_TRUE(seen.insert(id.get<std::string>()).second) << id;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTriggers));
  // A read's records serve before its call is counted: bounded wait for the last.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       ahead.pending() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_EQ(ahead.stats().aheadCalls, static_cast<std::uint64_t>(kTriggers / 100 - 1));
  fake.clearRecords();
  EXPECT_TRUE(walk(*registry(*ctx)).objects == reference.objects);
  EXPECT_EQ(fake.calls("trigger.get"), 0);
}

TEST_F(PrefetchDebug, BatchHoldsTheNextTriggersWithoutAFreshRecord) {
  auto ctx = context(4, 0ms);
  auto order = walkOrder(table.GroupEntries(kDefaultGroup));
  ASSERT_EQ(order->size(), static_cast<std::size_t>(kTriggers));
  EXPECT_EQ((*order)[0], idOf(0));
  EXPECT_EQ((*order)[1], idOf(kTriggers - 1));

  // Triggers 1 and 3 of the order are fresh; 2 holds only the state fields.
  auto complete = [&](std::size_t i) {
    auto r = conn->GetTriggerByID((*order)[i], false);
    return std::make_shared<const zabbix::Trigger>(*r);
  };
  queryCache.Push((*order)[1], complete(1));
  queryCache.Push((*order)[3], complete(3));
  queryCache.PushStateOnly((*order)[2], complete(2));
  fake.clearRecords();

  auto handler = createTriggerHandler(*ctx, (*order)[0], "description", WalkPosition{order, 0});
  EXPECT_EQ(handler("1.1").asText(), "Trigger " + idOf(0) + " on host0");
  auto reqs = fake.requests("trigger.get");
  ASSERT_EQ(reqs.size(), 1u);
  auto ids = nlohmann::json::parse(reqs[0].params)["triggerids"];
  EXPECT_EQ(ids, nlohmann::json({(*order)[0], (*order)[2], (*order)[4], (*order)[5]}));

  // The fetched ones serve from the query cache without a call, through a
  // first lookup there in their own request.
  log.clear();
  EXPECT_EQ(createTriggerHandler(*ctx, (*order)[2], "hostname")("1.2").asText(), "host2");
  EXPECT_EQ(createTriggerHandler(*ctx, (*order)[5], "priority")("1.3").asInteger(), 5);
  EXPECT_EQ(fake.calls("trigger.get"), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             fmt::format("<- queryCache [t:{},p:hostname]\n", (*order)[2]),
                             fmt::format("<- queryCache [t:{},p:priority]\n", (*order)[5]),
                         }));

  // At the end of the order there is nothing to fetch along: the query by id.
  fake.clearRecords();
  std::size_t last = order->size() - 1;
  auto tail = createTriggerHandler(*ctx, (*order)[last], "value", WalkPosition{order, last});
  EXPECT_EQ(tail("1.4").asInteger(), 1);
  reqs = fake.requests("trigger.get");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].params.find(R"("limit":1)"), std::string::npos);
}

TEST_F(Prefetch, FetchedRecordsAreNotProlongedAndExpireOnTime) {
  auto ctx = context(10, 0ms);
  auto order = walkOrder(table.GroupEntries(kDefaultGroup));
  (void)createTriggerHandler(*ctx, (*order)[3], "value", WalkPosition{order, 3})("1.1");  // fetches 3..12
  clock.advance(3s);
  fake.clearRecords();
  (void)createTriggerHandler(*ctx, (*order)[0], "value", WalkPosition{order, 0})("1.2");  // fetches 0..2, 13..19
  auto ids = nlohmann::json::parse(fake.requests("trigger.get").at(0).params)["triggerids"];
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids[3], (*order)[13]);

  // 3..12 keep the time of their fetch: stale 5 s after it, not after the second.
  clock.advance(2s);
  fake.clearRecords();
  EXPECT_EQ(queryCache.NotFreshTriggers(std::span(*order).subspan(0, 20), 20).size(), 10u);
  (void)createTriggerHandler(*ctx, (*order)[4], "value", WalkPosition{order, 4})("1.3");
  EXPECT_EQ(fake.calls("trigger.get"), 1);
}

TEST_F(Prefetch, MissingAndFailingAnswers) {
  auto ctx = context(50, 0ms);
  auto order = walkOrder(table.GroupEntries(kDefaultGroup));

  // Deleted in Zabbix since the rebuild: the requested one is not found, as
  // with the query by id; the others of the answer are kept.
  auto triggers = makeTriggers(kTriggers);
  triggers.erase(triggers.begin());  // order[0]
  fake.setTriggers(triggers);
  Value gone = createTriggerHandler(*ctx, (*order)[0], "description", WalkPosition{order, 0})("2.1");
  ASSERT_TRUE(gone.isError());
  EXPECT_EQ(gone.asError().text(),
            fmt::format("error while getting trigger '{0}' data from api: trigger '{0}' not found", (*order)[0]));
  EXPECT_EQ(gone.asError().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(queryCache.NotFreshTriggers(std::span(*order).subspan(0, 50), 50),
            (std::vector<std::string>{(*order)[0]}));

  // A walk steps over the gone trigger as before.
  fake.clearRecords();
  auto reg = registry(*ctx);
  auto next = reg->GetNext(agentx::MustParseOID(std::string(kBase) + ".4"), false, agentx::OID(), 7, 100);
  ASSERT_TRUE(next.oid);
  EXPECT_EQ(next.oid->String(), std::string(kBase) + ".4.2");

  // An API failure: the handler's error as with the query by id, nothing
  // cached, and the next object asks again.
  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"));
  fake.clearRecords();
  Value failed = createTriggerHandler(*ctx, (*order)[300], "priority", WalkPosition{order, 300})("2.2");
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.asError().text().rfind(fmt::format("error while getting trigger '{}' data from api: ", (*order)[300]), 0),
            0u)
      << failed.asError().text();
  EXPECT_NE(failed.asError().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(queryCache.NotFreshTriggers(std::span(*order).subspan(300, 50), 50).size(), 50u);
  EXPECT_TRUE(createTriggerHandler(*ctx, (*order)[300], "priority", WalkPosition{order, 300})("2.3").isInteger());
  EXPECT_EQ(fake.calls("trigger.get"), 2);
}

TEST(WalkOrder, NumericOIDOrderEachTriggerOnce) {
  auto order = walkOrder({
      {"1.3.%d.10", "a"},
      {"1.3.%d.9", "b"},
      {"1.3.%d.2.1", "c"},
      {"1.3.%d.007", "d"},
      {"1.3.%d.8", "b"},      // b again, later in the walk: kept at its first place
      {"1.3.%d.x", "e"},      // no valid OID: never registered, never fetched
      {"1.3.%d.2", "f"},
  });
  EXPECT_EQ(*order, (std::vector<std::string>{"f", "c", "d", "b", "a"}));
  auto pos = walkPositions(order);
  ASSERT_EQ(pos.size(), 5u);
  EXPECT_EQ(pos[3].first, "b");
  EXPECT_EQ(pos[3].second.index, 3u);
  EXPECT_EQ(pos[3].second.order, order);
}

}  // namespace
}  // namespace relvane
