// The serving threads' rules with scripted requests: one answer at a time
// per session in arrival order, resends dropped, a bounded queue, and other
// sessions answered while one handler is held.
#include "agentx/serving_roles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "platform/channel.h"

namespace relvane::agentx {
namespace {

using namespace std::chrono_literals;
using Drop = ServingRoles::Drop;

class Script {
 public:
  Script(std::size_t maxQueued = 2, std::size_t maxThreads = 3, std::size_t perSession = 1)
      : roles_(hooks(), 20ms, maxQueued, maxThreads, perSession) {
    roles_.Start();
  }
  ~Script() {
    release();
    inbox_.send(std::nullopt);
    roles_.Stop();
  }

  void feed(std::uint32_t session, std::uint32_t packet, std::uint64_t generation = 0) {
    Incoming in;
    in.Generation = generation;
    in.Header.SessionID = session;
    in.Header.TransactionID = 1;
    in.Header.PacketID = packet;
    inbox_.send(std::move(in));
  }
  void hold(std::uint32_t packet, std::uint64_t generation = 0) {
    std::lock_guard lock(mu_);
    held_.insert(generation * 1000 + packet);
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  void release(std::uint32_t packet, std::uint64_t generation = 0) {
    std::lock_guard lock(mu_);
    held_.erase(generation * 1000 + packet);
    cv_.notify_all();
  }
  template <typename Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return pred(); });
  }

  ServingRoles roles_;
  std::vector<std::uint32_t> handled;  // session * 100 + packet, in order of completion
  std::vector<std::pair<std::uint32_t, Drop>> drops;
  std::set<std::uint32_t> started;
  std::vector<std::uint32_t> startOrder;
  std::vector<std::uint32_t> unannounced;  // drops told with announce false

 private:
  ServingRoles::Hooks hooks() {
    ServingRoles::Hooks h;
    h.read = [this] { return inbox_.receive(); };
    h.handle = [this](Incoming&& in) {
      std::unique_lock lock(mu_);
      std::uint32_t id = in.Header.SessionID * 100 + in.Header.PacketID;
      started.insert(id);
      startOrder.push_back(id);
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return !held_.count(in.Generation * 1000 + in.Header.PacketID); });
      handled.push_back(id);
      cv_.notify_all();
    };
    h.dropped = [this](const Incoming& in, Drop why, bool announce) {
      std::lock_guard lock(mu_);
      drops.emplace_back(in.Header.SessionID * 100 + in.Header.PacketID, why);
      if (!announce) unannounced.push_back(in.Header.SessionID * 100 + in.Header.PacketID);
      cv_.notify_all();
    };
    return h;
  }

  platform::Channel<std::optional<Incoming>> inbox_{64};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::uint64_t> held_;  // generation * 1000 + packet id
};

TEST(ServingRoles, OneAtATimePerSessionResendsDroppedQueueBounded) {
  Script s;
  s.hold(1);
  s.feed(1, 1);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(101) > 0; }));
  s.feed(1, 1);  // resent while in hand
  s.feed(1, 2);
  s.feed(1, 3);
  s.feed(1, 3);  // resent while queued
  s.feed(1, 4);  // the queue holds two: dropped and announced
  s.feed(1, 5);  // dropped and told, but not announced again
  s.feed(2, 7);  // another session goes ahead meanwhile
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 1; }));
  EXPECT_EQ(s.handled, std::vector<std::uint32_t>{207});
  // Every dropped request is told, so each one is counted.
  EXPECT_EQ(s.drops, (std::vector<std::pair<std::uint32_t, Drop>>{{101, Drop::kResent},
                                                                  {103, Drop::kResent},
                                                                  {104, Drop::kQueueFull},
                                                                  {105, Drop::kQueueFull}}));
  EXPECT_EQ(s.unannounced, std::vector<std::uint32_t>{105});

  s.release();
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 4; }));
  EXPECT_EQ(s.handled, (std::vector<std::uint32_t>{207, 101, 102, 103}));
  // Once answered, a late resend is dropped too; a new request is answered.
  s.feed(1, 2);
  s.feed(1, 6);
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 5; }));
  EXPECT_EQ(s.handled.back(), 106u);
  EXPECT_EQ(s.drops.back(), (std::pair<std::uint32_t, Drop>{102, Drop::kResent}));
  EXPECT_LE(s.roles_.threads(), 3u);
}

TEST(ServingRoles, HeldHandlersNeverStopTheReading) {
  Script s;
  // Three sessions held at once: the reader still takes requests and
  // queues what no thread is left to answer.
  for (std::uint32_t p : {1u, 2u, 3u}) s.hold(p);
  s.feed(1, 1);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(101) > 0; }));
  s.feed(2, 2);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(202) > 0; }));
  s.feed(3, 3);
  s.feed(4, 4);
  s.feed(1, 1);
  ASSERT_TRUE(s.waitUntil([&] { return !s.drops.empty(); })) << "the resend was never read";
  EXPECT_EQ(s.drops.front(), (std::pair<std::uint32_t, Drop>{101, Drop::kResent}));
  EXPECT_EQ(s.roles_.threads(), 3u);
  s.roles_.DropQueued();
  s.release();
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() >= 2; }));
  s.feed(5, 5);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(505) > 0; }));
  // What was queued when the connection went is dropped, not answered.
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() >= 3; }));
  for (std::uint32_t id : {303u, 404u}) {
    EXPECT_EQ(std::count(s.handled.begin(), s.handled.end(), id), 0) << id;
  }
}

// A session has a few requests in hand side by side: one that waits on
// the back end does not hold the next; beyond the bound they queue and are
// started in arrival order, while other sessions go ahead.
TEST(ServingRoles, AFewSideBySidePerSessionTheRestInArrivalOrder) {
  Script s(4, 6, 2);
  s.hold(1);
  s.feed(1, 1);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(101) > 0; }));
  s.feed(1, 2);  // not held: answered while the first waits
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 1; }));
  EXPECT_EQ(s.handled, std::vector<std::uint32_t>{102});

  s.hold(3);
  s.feed(1, 3);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(103) > 0; }));
  // Two in hand: the session's next ones queue, another session's do not.
  s.feed(1, 4);
  s.feed(1, 5);
  s.feed(2, 9);
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 2; }));
  EXPECT_EQ(s.handled.back(), 209u);
  EXPECT_EQ(s.started.count(104), 0u);
  EXPECT_EQ(s.started.count(105), 0u);
  // One place at a time, so which queued request starts first is the
  // queue's choice alone, not a race between two threads' handlers.
  s.release(3);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(104) > 0; }));
  s.release();
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 6; }));
  auto at = [&](std::uint32_t id) { return std::find(s.startOrder.begin(), s.startOrder.end(), id); };
  EXPECT_LT(at(104), at(105));
  EXPECT_TRUE(s.drops.empty());
  EXPECT_LE(s.roles_.threads(), 6u);
}

// After a reconnect the master agent may use the same ids again (snmpd
// restarted): not a resend, and not held up by the old connection's handler.
TEST(ServingRoles, SameIdsOnANewConnectionAreNewRequests) {
  Script s;
  s.hold(1, 0);
  s.feed(1, 1, 0);
  ASSERT_TRUE(s.waitUntil([&] { return s.started.count(101) > 0; }));
  s.feed(1, 1, 1);
  ASSERT_TRUE(s.waitUntil([&] { return s.handled.size() == 1; }));
  EXPECT_TRUE(s.drops.empty());
}

}  // namespace
}  // namespace relvane::agentx
