#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/query_cache.h"
#include "relvane/values/transaction_cache.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

TriggerRef record(std::string id) {
  auto t = std::make_shared<zabbix::Trigger>();
  t->TriggerID = std::move(id);
  return t;
}

HGStatRef stat(std::string name) {
  auto s = std::make_shared<HGStat>();
  s->Name = std::move(name);
  return s;
}

TEST(QCache, FreshUntilLifetimeThenStaleUntilNextPush) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  auto r = record("1");
  cache.Push("1", r);
  clock.advance(10s - 1ns);
  EXPECT_EQ(cache.GetTrigger("1"), r);
  clock.advance(1ns);
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);  // exactly lifeTime after: stale
  EXPECT_EQ(cache.Length(), 1u);               // a stale entry stays

  clock.advance(1h);
  auto r2 = record("1");
  cache.Push("1", r2);  // fresh again, with the new value
  EXPECT_EQ(cache.GetTrigger("1"), r2);
  EXPECT_EQ(cache.GetTrigger("2"), nullptr);

  auto s = cache.GetCacheStat();
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.length, 1u);
}

TEST(QCache, ZeroLifetimeAlwaysMissesButStores) {
  testing::FakeClock clock;
  QCache cache(0s, clock.fn());
  cache.Push("1", record("1"));
  cache.Push("g", stat("g"));
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);
  EXPECT_EQ(cache.GetHGStat("g"), nullptr);
  cache.Push("1", record("1"));
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);
  auto s = cache.GetCacheStat();
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.misses, 3u);
  EXPECT_EQ(s.length, 1u);  // each store drops the others, expired at once
}

// Walks across 1,000 triggers whose ids all change at every rebuild (as
// with discovery): the cache keeps what was read within about one lifetime,
// not every trigger it ever held.
TEST(QCache, TriggersThatLeftTheTableLeaveTheCache) {
  testing::FakeClock clock;
  QCache cache(5s, clock.fn());
  constexpr int kTriggers = 1000;
  std::uint64_t most = 0;
  for (int rebuild = 0; rebuild < 20; ++rebuild) {
    for (int walk = 0; walk < 3; ++walk) {  // three walks of a second each
      for (int i = 0; i < kTriggers; ++i) {
        std::string id = std::to_string(rebuild * kTriggers + i);
        if (!cache.GetTrigger(id)) cache.Push(id, record(id));
        if (i % 100 == 0) cache.Push("group", stat("group"));
        clock.advance(1ms);
      }
      most = std::max(most, cache.Length());
    }
    // This rebuild's triggers are served from the cache; the earlier ones are gone.
    EXPECT_NE(cache.GetTrigger(std::to_string(rebuild * kTriggers + kTriggers - 1)), nullptr);
    if (rebuild > 1) {
      EXPECT_EQ(cache.GetTrigger(std::to_string((rebuild - 2) * kTriggers)), nullptr);
    }
    clock.advance(7s);  // the next rebuild
  }
  EXPECT_LE(most, 2u * kTriggers + 1);
  cache.Push("other", record("other"));
  EXPECT_EQ(cache.Length(), 1u);
}

// A value stored again stays for a lifetime after that store; a state-only
// record or a prefetch that stores also drops what expired.
TEST(QCache, ExpiryFollowsTheLastStoreOfEachKind) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  cache.Push("1", record("1"));
  cache.Push("g", stat("g"));
  clock.advance(6s);
  cache.Push("1", record("1"));  // re-stamped
  clock.advance(5s);
  EXPECT_TRUE(cache.PushUnlessFresh("2", record("2")));  // drops g, keeps 1
  EXPECT_EQ(cache.Length(), 2u);
  EXPECT_EQ(cache.GetHGStat("g"), nullptr);
  EXPECT_NE(cache.GetTrigger("1"), nullptr);
  clock.advance(10s);
  cache.PushStateOnly("3", record("3"));
  EXPECT_EQ(cache.Length(), 1u);
  EXPECT_NE(cache.LookupTrigger("3", true).record, nullptr);
}

// A group whose name is a trigger id must never be served a trigger record,
// nor the other way round.
TEST(QCache, KindsHaveSeparateKeys) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  auto r = record("42");
  auto g = stat("42");
  cache.Push("42", r);
  EXPECT_EQ(cache.GetHGStat("42"), nullptr);
  cache.Push("42", g);
  EXPECT_EQ(cache.GetTrigger("42"), r);
  EXPECT_EQ(cache.GetHGStat("42"), g);
  EXPECT_EQ(cache.Length(), 2u);
  auto s = cache.GetCacheStat();
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 1u);
}

TEST(QCache, NullValueIsNothing) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  cache.Push("1", TriggerRef{});
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);
  EXPECT_EQ(cache.GetCacheStat().misses, 1u);
  EXPECT_EQ(cache.Length(), 1u);
}

// A record from the host-group query answers only the state fields.
TEST(QCache, StateOnlyRecords) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  auto partial = record("1");
  cache.PushStateOnly("1", partial);
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);                  // miss for a complete record
  EXPECT_EQ(cache.LookupTrigger("1", false).record, nullptr);  // likewise
  auto found = cache.LookupTrigger("1", true);
  EXPECT_EQ(found.record, partial);
  EXPECT_TRUE(found.stateOnly);
  EXPECT_EQ(cache.GetCacheStat().hits, 1u);
  EXPECT_EQ(cache.GetCacheStat().misses, 2u);
  EXPECT_EQ(cache.LookupTrigger("1", true).record, partial);  // not marked expired by those misses

  // A complete record replaces it, and is not displaced while fresh.
  auto full = record("1");
  cache.Push("1", full);
  cache.PushStateOnly("1", record("1"));
  EXPECT_EQ(cache.GetTrigger("1"), full);
  found = cache.LookupTrigger("1", true);
  EXPECT_EQ(found.record, full);
  EXPECT_FALSE(found.stateOnly);

  // Once the complete record is stale, a state-only one takes its place.
  clock.advance(10s);
  auto fresh = record("1");
  cache.PushStateOnly("1", fresh);
  EXPECT_EQ(cache.LookupTrigger("1", true).record, fresh);
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);
}

// The prefetch's view of the query cache: it neither counts nor prolongs.
TEST(QCache, PrefetchLooksAndPushesWithoutProlonging) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  auto fresh = record("1");
  cache.Push("1", fresh);
  cache.Push("2", record("2"));
  cache.PushStateOnly("4", record("4"));
  cache.Push("5", TriggerRef{});
  clock.advance(5s);
  cache.Push("3", record("3"));
  clock.advance(5s);  // 1 and 2 stale now, 3 fresh for 5 s more
  cache.Push("1", fresh);  // 1 fresh again
  (void)cache.GetTrigger("2");  // 2 looked up while stale

  const std::vector<std::string> ids = {"1", "2", "3", "4", "5", "6", "7"};
  auto before = cache.GetCacheStat();
  // Absent, stale (looked up or not), state-only and null entries are not fresh.
  EXPECT_EQ(cache.NotFreshTriggers(ids, 10), (std::vector<std::string>{"2", "4", "5", "6", "7"}));
  EXPECT_EQ(cache.NotFreshTriggers(ids, 2), (std::vector<std::string>{"2", "4"}));
  EXPECT_TRUE(cache.NotFreshTriggers(ids, 0).empty());
  auto after = cache.GetCacheStat();
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);

  // A fresh complete record is kept with its time; anything else is replaced.
  clock.advance(4s);
  EXPECT_FALSE(cache.PushUnlessFresh("3", record("3")));
  EXPECT_TRUE(cache.PushUnlessFresh("2", record("2")));
  auto prefetched = record("4");
  EXPECT_TRUE(cache.PushUnlessFresh("4", prefetched));
  EXPECT_TRUE(cache.PushUnlessFresh("6", record("6")));
  EXPECT_FALSE(cache.PushUnlessFresh("7", nullptr));
  clock.advance(1s);
  EXPECT_EQ(cache.GetTrigger("3"), nullptr);  // its 10 s from the first push are over
  EXPECT_NE(cache.GetTrigger("2"), nullptr);
  EXPECT_EQ(cache.GetTrigger("4"), prefetched);  // complete now, for every field
  EXPECT_EQ(cache.Length(), 5u);  // 5, stored as nothing at 0 s, expired and dropped
}

TEST(TCache, StateOnlyRecords) {
  TCache cache(2);
  auto partial = record("1");
  cache.Push("1.1", "1", CachedTrigger{partial, true});
  EXPECT_FALSE(cache.GetTrigger("1.1", "1"));
  EXPECT_FALSE(cache.LookupTrigger("1.1", "1", false));
  auto found = cache.LookupTrigger("1.1", "1", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record, partial);
  EXPECT_TRUE(found->stateOnly);
  auto full = record("1");
  cache.Push("1.1", "1", full);
  found = cache.LookupTrigger("1.1", "1", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record, full);
  EXPECT_FALSE(found->stateOnly);
  EXPECT_EQ(cache.GetCacheStat().hits, 2u);
  EXPECT_EQ(cache.GetCacheStat().misses, 2u);
}

// A stale entry stays stale, whatever looks at it, until a Push stamps it anew.
TEST(QCache, StaleUntilPushedAgain) {
  testing::FakeClock clock;
  QCache cache(10s, clock.fn());
  cache.Push("1", record("1"));
  clock.advance(10s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cache.GetTrigger("1"), nullptr);
    EXPECT_EQ(cache.LookupTrigger("1", true).record, nullptr);
    EXPECT_EQ(cache.NotFreshTriggers(std::vector<std::string>{"1"}, 1), std::vector<std::string>{"1"});
  }
  // A state-only record takes the stale complete one's place.
  auto partial = record("1");
  cache.PushStateOnly("1", partial);
  EXPECT_EQ(cache.LookupTrigger("1", true).record, partial);
  clock.advance(5s);
  auto full = record("1");
  cache.Push("1", full);
  clock.advance(10s - 1ns);  // fresh for lifeTime after the last Push
  EXPECT_EQ(cache.GetTrigger("1"), full);
  clock.advance(1ns);
  EXPECT_EQ(cache.GetTrigger("1"), nullptr);
  EXPECT_EQ(cache.Length(), 1u);
}

TEST(TCache, EvictionOrder) {
  struct Case {
    std::string name;
    std::size_t length;
    // Pushes as (transaction, object); then the transactions expected kept.
    std::vector<std::pair<std::string, std::string>> pushes;
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"no OID groups keeps the latest transaction", 2, {{"A", "1"}, {"B", "1"}}, {"B"}, {"A"}},
      {"one OID group keeps two", 3, {{"A", "1"}, {"B", "1"}, {"C", "1"}}, {"B", "C"}, {"A"}},
      {"a later object does not move its transaction",
       3,
       {{"A", "1"}, {"B", "1"}, {"A", "2"}, {"C", "1"}},
       {"B", "C"},
       {"A"}},
      {"more objects evict nothing", 3, {{"A", "1"}, {"B", "1"}, {"B", "2"}, {"B", "3"}}, {"A", "B"}, {}},
      {"length below 2 is raised to 2", 0, {{"A", "1"}, {"B", "1"}}, {"B"}, {"A"}},
  };
  for (const auto& c : cases) {
    TCache cache(c.length);
    for (const auto& [tx, obj] : c.pushes) cache.Push(tx, obj, record(obj));
    for (const auto& tx : c.kept) EXPECT_TRUE(cache.GetTrigger(tx, "1")) << c.name << " " << tx;
    for (const auto& tx : c.dropped) EXPECT_FALSE(cache.GetTrigger(tx, "1")) << c.name << " " << tx;
    EXPECT_EQ(cache.Transactions(), c.kept.size()) << c.name;
    EXPECT_LE(cache.Transactions(), cache.length() - 1) << c.name;
  }
}

TEST(TCache, HitsMissesAndKinds) {
  TCache cache(2);
  auto r = record("7");
  auto g = stat("7");
  cache.Push("1.1", "7", r);
  EXPECT_EQ(cache.GetTrigger("1.1", "7"), std::optional<TriggerRef>(r));
  EXPECT_FALSE(cache.GetHGStat("1.1", "7"));  // the other kind under the same key
  EXPECT_FALSE(cache.GetTrigger("1.1", "8"));
  EXPECT_FALSE(cache.GetTrigger("1.2", "7"));
  cache.Push("1.1", "7", g);
  EXPECT_EQ(cache.GetHGStat("1.1", "7"), std::optional<HGStatRef>(g));
  EXPECT_EQ(cache.GetTrigger("1.1", "7"), std::optional<TriggerRef>(r));
  cache.Push("1.1", "7", TriggerRef{});  // a pushed null is found, as null
  auto found = cache.GetTrigger("1.1", "7");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, nullptr);
  auto s = cache.GetCacheStat();
  EXPECT_EQ(s.hits, 4u);
  EXPECT_EQ(s.misses, 3u);
}

}  // namespace
}  // namespace relvane
