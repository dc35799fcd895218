// Reading ahead along a walk (FetchAhead): the batches a walk is about to
// reach are read in the background, a miss waits for the read that holds
// its trigger, at most kInFlight background calls run at once, a single Get reads
// nothing ahead, and a record's age counts from when its call was sent.
// The Zabbix side is a double that can hold its answers; the caches run on
// a fake clock, which only the double's calls move.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "relvane/values/trigger_prefetch.h"
#include "relvane/values/trigger_values.h"
#include "support/fake_clock.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTriggers = 1000;
constexpr std::size_t kBatch = 100;

// Answers trigger.get by ids from its own records; while held, every call
// waits (until released, or the test's bound runs out).
class HeldZabbix {
 public:
  explicit HeldZabbix(testing::FakeClock& clock) : clock_(clock) {}

  Result<std::vector<zabbix::Trigger>> get(const std::vector<std::string>& ids) {
    std::unique_lock lock(mu_);
    calls_.push_back(ids);
    threads_.push_back(std::this_thread::get_id());
    // Each record says when its call came: lastchange is that time in ms.
    const auto came = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return !held_; });
    --waiting_;
    clock_.advance(perCall_);
    if (failNext_) {
      failNext_ = false;
      return fail(Error("failed to read response: connection refused"));
    }
    std::vector<zabbix::Trigger> out;
    for (const auto& id : ids) {
      if (gone_.contains(id)) continue;
      zabbix::Trigger t;
      t.TriggerID = id;
      t.Severity = std::stoi(id) % 6;
      t.Description = "Trigger " + id;
      t.LastChange = came;
      out.push_back(std::move(t));
    }
    return out;
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Bounded: false when fewer than n calls came to wait within 20 s.
  bool waitForWaiting(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return waiting_ >= n; });
  }
  void setPerCall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    perCall_ = d;
  }
  void failNext() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls made on other threads than `caller`: the reads ahead.
  std::vector<std::vector<std::string>> callsBesides(std::thread::id caller) {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < calls_.size(); ++i)
      if (threads_[i] != caller) out.push_back(calls_[i]);
    return out;
  }

 private:
  testing::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool failNext_ = false;
  std::size_t waiting_ = 0;
  std::chrono::nanoseconds perCall_{0};
  std::set<std::string> gone_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::thread::id> threads_;
};

class FetchAheadTest : public ::testing::Test {
 protected:
  FetchAheadTest() {
    auto ids = std::make_shared<std::vector<std::string>>();
    for (std::size_t i = 0; i < kTriggers; ++i) ids->push_back(std::to_string(100000 + i));
    order = ids;
    ctx.prefetchBatch = kBatch;
    ctx.triggersByIDs = [this](const std::vector<std::string>& ids) { return zabbix.get(ids); };
    ctx.fetchAhead = &ahead;
    block = std::make_unique<TriggerHandlers>(ctx, order, order->size());
  }

  // One object of trigger i, its own request.
  Value get(std::size_t i) { return block->handler(i, "priority")(fmt::format("1.{}", ++tx)); }
  // The priority column from..to, one request per object, as snmpwalk asks.
  void walk(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Value v = get(i);
      ASSERT_TRUE(v.isInteger()) << i;
      ASSERT_EQ(v.asInteger(), std::stoi((*order)[i]) % 6) << i;
    }
  }
  // Bounded: no background read is queued or running.
  bool settled() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (ahead.pending() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Bounded: a miss is waiting for a read in flight.
  bool someWait() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (ahead.stats().waits == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Which ids the calls asked for, each call by its first and last place.
  std::vector<std::pair<std::size_t, std::size_t>> spans() {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& c : zabbix.calls()) out.emplace_back(std::stoul(c.front()) - 100000, std::stoul(c.back()) - 100000);
    std::sort(out.begin(), out.end());
    return out;
  }

  // An order of n triggers of its own (ids from 200000), walked as a
  // registry's handlers are.
  struct Column {
    TriggerOrder order;
    std::unique_ptr<TriggerHandlers> block;
  };
  Column column(std::size_t n) {
    auto ids = std::make_shared<std::vector<std::string>>();
    for (std::size_t i = 0; i < n; ++i) ids->push_back(std::to_string(200000 + i));
    Column c{ids, nullptr};
    c.block = std::make_unique<TriggerHandlers>(ctx, c.order, n);
    return c;
  }
  Value get(const Column& c, std::size_t i, FieldName field = "priority") {
    return c.block->handler(i, field)(fmt::format("1.{}", ++tx));
  }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  }

  testing::FakeClock clock;
  HeldZabbix zabbix{clock};
  QCache queryCache{5s, clock.fn()};
  TCache transactionCache{2};
  MappingTable table;
  HostgroupTable hostgroups;
  HandlerContext ctx{queryCache, transactionCache, table, hostgroups, false, "all", {}, {}, 0, {}};
  TriggerOrder order;
  FetchAhead ahead{queryCache, [this](const std::vector<std::string>& ids) { return zabbix.get(ids); }, kBatch};
  std::unique_ptr<TriggerHandlers> block;
  std::uint32_t tx = 0;
};

// However the background reads and the walk interleave, a cold walk of a
// column reads each trigger once, in whole batches along the order, and a
// walk of the next column reads nothing; most calls are made ahead.
TEST_F(FetchAheadTest, ColdWalkReadsEachBatchOnceMostlyAhead) {
  walk(0, kTriggers);
  std::vector<std::pair<std::size_t, std::size_t>> want;
  for (std::size_t b = 0; b < kTriggers; b += kBatch) want.emplace_back(b, b + kBatch - 1);
  EXPECT_EQ(spans(), want);
  // A read's records serve before its call is counted.
  ASSERT_TRUE(settled());
  auto st = ahead.stats();
  EXPECT_EQ(st.calls, kTriggers / kBatch);
  EXPECT_EQ(st.aheadCalls, kTriggers / kBatch - 1);  // all but the first
  walk(0, kTriggers);
  EXPECT_EQ(zabbix.calls().size(), kTriggers / kBatch);
}

// A miss of a trigger whose read is in flight waits for that read; no more
// than kInFlight background calls run, however far the walk goes meanwhile.
TEST_F(FetchAheadTest, MissWaitsForTheReadInFlightAndKInFlightAtMost) {
  constexpr std::size_t kMost = FetchAhead::kInFlight;
  walk(0, 25);  // one call: 0..99
  zabbix.hold();
  walk(25, 100);  // 25 starts 100..199, 200..299, ...; 50 and 75 find them running
  ASSERT_TRUE(zabbix.waitForWaiting(kMost));
  EXPECT_EQ(ahead.pending(), kMost);
  auto missed = std::async(std::launch::async, [&] { return get(150); });
  // The miss is waiting: it made no call of its own.
  ASSERT_TRUE(someWait());
  EXPECT_EQ(zabbix.calls().size(), 1 + kMost);
  zabbix.release();
  Value v = missed.get();
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInteger(), std::stoi((*order)[150]) % 6);
  walk(100, 300);
  EXPECT_LE(zabbix.calls().size(), 3 + kMost);  // to 300 + kMost batches ahead at most
  auto s = spans();
  for (std::size_t b = 0; b <= kMost; ++b) EXPECT_EQ(s[b], std::make_pair(b * kBatch, b * kBatch + kBatch - 1));
}

// Gets of single objects (a poller, not a walk) read nothing ahead, even at
// the points where a walk would.
TEST_F(FetchAheadTest, SingleGetsReadNothingAhead) {
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(get(300).isInteger());
    ASSERT_TRUE(get(340).isInteger());
    ASSERT_TRUE(get(700).isInteger());
    ASSERT_TRUE(get(710).isInteger());
  }
  EXPECT_EQ(zabbix.calls().size(), 2u);  // 300..399 and 700..799
  EXPECT_EQ(ahead.stats().aheadCalls, 0u);
}

// A record's age counts from when its call was sent: a call that took 2 s
// leaves 3 s of a 5 s lifetime. A miss that waited for a read whose answer
// is older than the lifetime reads again itself.
TEST_F(FetchAheadTest, AgeCountsFromTheCallsSending) {
  zabbix.setPerCall(2s);
  ASSERT_TRUE(get(0).isInteger());
  clock.advance(2900ms);
  EXPECT_TRUE(queryCache.GetTrigger((*order)[10]));
  clock.advance(200ms);
  EXPECT_FALSE(queryCache.GetTrigger((*order)[10]));

  zabbix.setPerCall(0s);
  walk(0, 25);  // 0..99 again
  zabbix.hold();
  walk(25, 26);  // 100.. and 200.. ahead
  ASSERT_TRUE(zabbix.waitForWaiting(2));
  auto missed = std::async(std::launch::async, [&] { return get(120); });
  ASSERT_TRUE(someWait());
  zabbix.setPerCall(6s);  // each of the held calls answers 6 s after it was sent
  zabbix.release();
  Value v = missed.get();
  ASSERT_TRUE(v.isInteger());
  // Its own call, of 120 and what follows it without a fresh record.
  auto calls = zabbix.calls();
  ASSERT_GE(calls.size(), 5u);
  bool own = false;
  for (const auto& c : calls) own = own || c.front() == (*order)[120];
  EXPECT_TRUE(own);
}

// A miss whose trigger a read stored after the caller looked in the cache
// (the read ended between the two) takes that record and calls nobody.
TEST_F(FetchAheadTest, AReadEndedSinceTheMissServesIt) {
  walk(0, 1);  // 0..99
  ASSERT_EQ(zabbix.calls().size(), 1u);
  auto r = ahead.read(*order, 51);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->TriggerID, (*order)[51]);
  EXPECT_EQ(zabbix.calls().size(), 1u);
  clock.advance(5s);  // stale now: read again
  r = ahead.read(*order, 51);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(zabbix.calls().size(), 2u);
}

// A failed read ahead fails the miss that waited for it, caches nothing,
// and the next miss reads again.
TEST_F(FetchAheadTest, FailedReadAheadFailsItsWaiterOnly) {
  walk(0, 25);
  zabbix.hold();
  walk(25, 26);
  ASSERT_TRUE(zabbix.waitForWaiting(FetchAhead::kInFlight));
  auto missed = std::async(std::launch::async, [&] { return get(100); });
  ASSERT_TRUE(someWait());
  zabbix.failNext();
  zabbix.release();
  Value v = missed.get();
  ASSERT_TRUE(settled());
  auto calls = zabbix.calls();
  // Which of the held calls failed depends on which went first.
  if (v.isError()) {
    EXPECT_NE(v.asError().text().find("connection refused"), std::string::npos) << v.asError().text();
    EXPECT_FALSE(queryCache.GetTrigger((*order)[150]));
    Value again = get(100);
    ASSERT_TRUE(again.isInteger());
    EXPECT_EQ(zabbix.calls().size(), calls.size() + 1);
  } else {
    ASSERT_TRUE(v.isInteger());
    // One of the other batches read ahead is missing.
    std::size_t missing = 0;
    for (std::size_t b = 2; b <= FetchAhead::kInFlight; ++b)
      missing += queryCache.GetTrigger((*order)[b * kBatch + 50]) ? 0 : 1;
    EXPECT_EQ(missing, 1u);
  }
}

// A call ahead carries as many batches as it takes for kInFlight calls at
// the recent call time to read the whole order within half a lifetime or a
// second, whichever is shorter (1 s here): one across a fast link, more
// across a slow one, kMaxCallBatches at most, none when a call takes half
// the lifetime. The walk's own read stays
// one batch, and a cold column makes no more calls than one per batch.
struct CallSizeCase {
  std::chrono::milliseconds perCall;
  std::size_t triggers;
  std::size_t batchesAhead;  // 0: nothing read ahead
};

class FetchAheadCallSize : public FetchAheadTest, public ::testing::WithParamInterface<CallSizeCase> {};

TEST_P(FetchAheadCallSize, CallsAheadGrowWithTheTimeACallTakes) {
  const CallSizeCase c = GetParam();
  zabbix.setPerCall(c.perCall);
  Column col = column(c.triggers);
  ASSERT_TRUE(get(col, 0).isInteger());  // the walk's own read sets the call time
  zabbix.hold();
  for (std::size_t i = 1; i <= kBatch / 4; ++i) ASSERT_TRUE(get(col, i).isInteger()) << i;
  if (c.batchesAhead == 0) {
    EXPECT_EQ(ahead.pending(), 0u);
  } else {
    ASSERT_TRUE(zabbix.waitForWaiting(FetchAhead::kInFlight));
  }
  auto calls = zabbix.calls();
  ASSERT_EQ(calls.size(), c.batchesAhead == 0 ? 1 : 1 + FetchAhead::kInFlight);
  EXPECT_EQ(calls[0].size(), kBatch);
  // The workers take them in turn but may reach the double in any order.
  std::sort(calls.begin() + 1, calls.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  std::size_t next = kBatch;
  for (std::size_t k = 1; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].size(), c.batchesAhead * kBatch) << k;
    EXPECT_EQ(calls[k].front(), (*col.order)[next]) << k;  // along the order, one after another
    next += calls[k].size();
  }
  // The calls in flight overlap: on this clock, which each call moves, each
  // takes its share of the time.
  zabbix.setPerCall(c.perCall / FetchAhead::kInFlight);
  zabbix.release();
  for (std::size_t i = kBatch / 4 + 1; i < c.triggers; ++i) {
    Value v = get(col, i);
    ASSERT_TRUE(v.isInteger()) << i;
    ASSERT_EQ(v.asInteger(), std::stoi((*col.order)[i]) % 6) << i;
  }
  ASSERT_TRUE(settled());
  calls = zabbix.calls();
  EXPECT_LE(calls.size(), (c.triggers + kBatch - 1) / kBatch + 1);
  for (const auto& call : calls) EXPECT_LE(call.size(), FetchAhead::kMaxCallBatches * kBatch);
}

INSTANTIATE_TEST_SUITE_P(Links, FetchAheadCallSize,
                         ::testing::Values(CallSizeCase{0ms, 10000, 1},     // beside Zabbix
                                           CallSizeCase{60ms, 10000, 2},    // 10,000 x 0.06 s / (4 x 100 x 1 s)
                                           CallSizeCase{100ms, 10000, 3},   // 2.5
                                           CallSizeCase{1000ms, 10000, 8},  // 25, at most kMaxCallBatches
                                           CallSizeCase{250ms, 1000, 1},    // a small order: 0.625
                                           CallSizeCase{3000ms, 10000, 0}   // twice the call time >= the lifetime
                                           ),
                         [](const ::testing::TestParamInfo<CallSizeCase>& info) {
                           return fmt::format("Call{}msOrder{}", info.param.perCall.count(), info.param.triggers);
                         });

// Within one column the reads ahead move forward only: a record read ahead
// that has aged towards the lifetime before the walk reaches it (here the
// calls in flight, each a second on this clock, age what they bring) is
// not read ahead again, which would make the column's reads chase their
// own answers.
TEST_F(FetchAheadTest, ReadsAheadAskForNoTriggerTwiceInAColumn) {
  zabbix.setPerCall(1000ms);
  Column col = column(10000);
  for (std::size_t i = 0; i < 10000; ++i) ASSERT_TRUE(get(col, i).isInteger()) << i;
  ASSERT_TRUE(settled());
  std::set<std::string> seen;
  std::size_t twice = 0;
  for (const auto& call : zabbix.callsBesides(std::this_thread::get_id()))
    for (const auto& id : call) twice += seen.insert(id).second ? 0 : 1;
  EXPECT_GT(seen.size(), 0u);
  EXPECT_EQ(twice, 0u);
}

// However slow the link, a call ahead carries at most kMaxCallIds ids (here
// 2.5 batches of 400, where 7 would read the order within a second).
TEST_F(FetchAheadTest, CallsAheadCarryAtMostKMaxCallIds) {
  constexpr std::size_t kLarge = 400;
  FetchAhead large{queryCache, [this](const std::vector<std::string>& ids) { return zabbix.get(ids); }, kLarge};
  ctx.fetchAhead = &large;
  ctx.prefetchBatch = kLarge;
  zabbix.setPerCall(1000ms);
  Column col = column(10000);
  ASSERT_TRUE(get(col, 0).isInteger());
  zabbix.hold();
  for (std::size_t i = 1; i <= kLarge / 4; ++i) ASSERT_TRUE(get(col, i).isInteger()) << i;
  ASSERT_TRUE(zabbix.waitForWaiting(FetchAhead::kInFlight));
  auto calls = zabbix.calls();
  ASSERT_EQ(calls.size(), 1 + FetchAhead::kInFlight);
  EXPECT_EQ(calls[0].size(), kLarge);
  for (std::size_t k = 1; k < calls.size(); ++k) EXPECT_EQ(calls[k].size(), FetchAhead::kMaxCallIds) << k;
  zabbix.release();
  for (std::size_t i = kLarge / 4 + 1; i < 10000; ++i) ASSERT_TRUE(get(col, i).isInteger()) << i;
  for (const auto& call : zabbix.calls()) EXPECT_LE(call.size(), FetchAhead::kMaxCallIds);
}

// Whatever size the calls take and however the reads ahead refresh what is
// about to expire, no value of several columns' walks comes from a call
// older than the lifetime, and the walk makes no more calls than one per
// batch and column.
TEST_F(FetchAheadTest, NoValueOlderThanTheLifetimeAcrossColumns) {
  constexpr std::size_t kColumns = 4;
  constexpr std::size_t kRows = 4000;
  zabbix.setPerCall(500ms);  // calls of 5 batches
  Column col = column(kRows);
  std::int64_t oldest = 0;
  for (std::size_t c = 0; c < kColumns; ++c) {
    for (std::size_t i = 0; i < kRows; ++i) {
      // The reads ahead move the clock while the value is served: its age
      // is at least the one from the request's start.
      const std::int64_t asked = nowMs();
      Value v = get(col, i, "lastchange");
      ASSERT_TRUE(v.isInteger()) << c << " " << i;
      ASSERT_LT(asked - v.asInteger(), 5000) << c << " " << i;
      oldest = std::max<std::int64_t>(oldest, asked - v.asInteger());
      clock.advance(1ms);  // the walk's own time
    }
  }
  EXPECT_GT(oldest, 2000);  // later columns were served records of earlier ones
  ASSERT_TRUE(settled());
  auto calls = zabbix.calls();
  EXPECT_LE(calls.size(), kColumns * (kRows / kBatch) + 1);
  std::size_t large = 0;
  for (const auto& call : calls) large += call.size() > kBatch ? 1 : 0;
  EXPECT_GT(large, 0u);
}

}  // namespace
}  // namespace relvane
