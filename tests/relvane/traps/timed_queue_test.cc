#include "relvane/traps/timed_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"
#include "zabbix/triggers.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using TimePoint = platform::Clock::time_point;

struct Exec {
  zabbix::Trigger trigger;
};

Exec make(const char* id, int severity, int lastChange) {
  Exec e;
  e.trigger.TriggerID = id;
  e.trigger.Severity = severity;
  e.trigger.LastChange = lastChange;
  return e;
}

// What the queue sent, with the clock's time of each send.
struct Sent {
  explicit Sent(FakeClock& c) : clock(c) {}
  FakeClock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, TimePoint>> items;
  void add(const Exec& e) {
    std::lock_guard l(mu);
    items.emplace_back(e.trigger.TriggerID, clock.now());
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return items.size() >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.first);
    return out;
  }
  TimePoint at(std::size_t i) {
    std::lock_guard l(mu);
    return items.at(i).second;
  }
};

// The queue thread takes a notification before it is held: a test waits
// for it to be held before it moves the clock.
template <typename Q>
bool awaitPending(Q& q, std::size_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (q.pendingCount() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The queue thread never ends, so the queue, its clock and what it sends to
// outlive the test; the last window is closed before the test ends.
struct World {
  FakeClock clock;
  Sent sent{clock};
  std::atomic<std::size_t> dropped{0};
  TimedTrapQueue<Exec>* q;
  explicit World(std::chrono::nanoseconds interval)
      : q(new TimedTrapQueue<Exec>(
            interval, [this](const Exec& e) { sent.add(e); }, [this](std::size_t n) { dropped += n; }, 0, clock)) {
    q->start();
  }
};

// First at once; a burst inside the window yields exactly the chosen one
// when the window ends; the others are dropped, and counted as such.
TEST(TimedTrapQueue, BurstInWindowSendsTheChosenOne) {
  auto& w = *new World(300ms);
  const auto t0 = w.clock.now();
  w.q->put(make("first", 1, 1));
  ASSERT_TRUE(w.sent.waitFor(1));
  EXPECT_EQ(w.sent.at(0), t0);
  w.q->put(make("a", 3, 100));
  w.q->put(make("b", 4, 200));
  w.q->put(make("c", 4, 150));
  ASSERT_TRUE(awaitPending(*w.q, 3));
  // One flush task waits, for the end of the window.
  ASSERT_TRUE(w.clock.awaitWaiting(1));
  EXPECT_EQ(w.clock.waitingDeadlines(), std::vector<TimePoint>{t0 + 300ms});
  w.clock.advance(300ms);
  ASSERT_TRUE(w.sent.waitFor(2));
  EXPECT_EQ(w.sent.ids(), (std::vector<std::string>{"first", "b"}));
  EXPECT_EQ(w.sent.at(1), t0 + 300ms);
  EXPECT_EQ(w.dropped.load(), 2u);
  // Nothing else leaves: no flush task is left, and the next one inside
  // the new window waits for its end.
  ASSERT_TRUE(w.clock.awaitNoAlarms());
  w.clock.advance(100ms);
  w.q->put(make("d", 0, 0));
  ASSERT_TRUE(awaitPending(*w.q, 1));
  ASSERT_TRUE(w.clock.awaitWaiting(1));
  EXPECT_EQ(w.clock.waitingDeadlines(), std::vector<TimePoint>{t0 + 600ms});
  w.clock.advance(200ms);
  ASSERT_TRUE(w.sent.waitFor(3));
  EXPECT_EQ(w.sent.ids(), (std::vector<std::string>{"first", "b", "d"}));
  EXPECT_EQ(w.sent.at(2), t0 + 600ms);
  EXPECT_EQ(w.dropped.load(), 2u);
  ASSERT_TRUE(w.clock.awaitNoAlarms());
}

TEST(TimedTrapQueue, ChoiceNeedsBothValuesAtLeastEqual) {
  struct Case {
    std::vector<Exec> held;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{make("x", 3, 300), make("y", 5, 100)}, "x"},   // higher severity, older change
      {{make("x", 3, 300), make("y", 3, 300)}, "y"},   // equal: the later wins
      {{make("x", 3, 300), make("y", 2, 400)}, "x"},
      {{make("x", 1, 1), make("y", 2, 2), make("z", 2, 1)}, "y"},
  };
  for (const auto& c : cases) {
    auto& w = *new World(250ms);
    w.q->put(make("opener", 0, 0));
    ASSERT_TRUE(w.sent.waitFor(1));
    for (const auto& e : c.held) w.q->put(e);
    ASSERT_TRUE(awaitPending(*w.q, c.held.size()));
    ASSERT_TRUE(w.clock.awaitWaiting(1));
    w.clock.advance(250ms);
    ASSERT_TRUE(w.sent.waitFor(2));
    EXPECT_EQ(w.sent.ids()[1], c.want);
    EXPECT_EQ(w.dropped.load(), c.held.size() - 1);
    ASSERT_TRUE(w.clock.awaitNoAlarms());
  }
}

// After a quiet period of at least the interval the next one goes out at
// once; one just inside the window waits for its end.
TEST(TimedTrapQueue, QuietPeriodSendsAtOnce) {
  struct Case {
    std::chrono::nanoseconds quiet;
    std::chrono::nanoseconds wait;  // from the second put to its send
  };
  const std::vector<Case> cases = {{100ms, 0ns}, {250ms, 0ns}, {100ms - 1ns, 1ns}, {30ms, 70ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet.count());
    auto& w = *new World(100ms);
    const auto t0 = w.clock.now();
    w.q->put(make("1", 0, 0));
    ASSERT_TRUE(w.sent.waitFor(1));
    // The window closes empty.
    ASSERT_TRUE(w.clock.awaitWaiting(1));
    w.clock.advance(c.quiet);
    if (c.quiet >= 100ms) {
      ASSERT_TRUE(w.clock.awaitNoAlarms());
    }
    w.q->put(make("2", 0, 0));
    if (c.wait > 0ns) {
      ASSERT_TRUE(awaitPending(*w.q, 1));
      w.clock.advance(c.wait);
    }
    ASSERT_TRUE(w.sent.waitFor(2));
    EXPECT_EQ(w.sent.at(1), t0 + c.quiet + c.wait);
    w.clock.advance(100ms);
    ASSERT_TRUE(w.clock.awaitNoAlarms());
  }
}

}  // namespace
}  // namespace relvane
