#include "relvane/traps/timed_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "zabbix/triggers.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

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

struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> items;
  void add(const Exec& e) {
    std::lock_guard l(mu);
    items.emplace_back(e.trigger.TriggerID, std::chrono::steady_clock::now());
    cv.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return items.size() >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.first);
    return out;
  }
};

// First at once; a burst inside the window yields exactly the chosen one
// when the window ends; the others are dropped, and counted as such.
TEST(TimedTrapQueue, BurstInWindowSendsTheChosenOne) {
  Sent sent;
  std::atomic<std::size_t> dropped{0};
  auto q = std::make_unique<TimedTrapQueue<Exec>>(
      300ms, [&](const Exec& e) { sent.add(e); }, [&](std::size_t n) { dropped += n; });
  q->start();
  auto t0 = std::chrono::steady_clock::now();
  q->put(make("first", 1, 1));
  ASSERT_TRUE(sent.waitFor(1, 2s));
  q->put(make("a", 3, 100));
  q->put(make("b", 4, 200));
  q->put(make("c", 4, 150));
  ASSERT_TRUE(sent.waitFor(2, 3s));
  EXPECT_EQ(sent.ids(), (std::vector<std::string>{"first", "b"}));
  EXPECT_EQ(dropped.load(), 2u);
  {
    std::lock_guard l(sent.mu);
    EXPECT_GE(sent.items[1].second - t0, 290ms);  // not before the window ends
  }
  // Nothing else leaves afterwards.
  EXPECT_FALSE(sent.waitFor(3, 700ms));
  q.release();  // the queue thread never ends; keep its object alive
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
    Sent sent;
    auto q = new TimedTrapQueue<Exec>(250ms, [&](const Exec& e) { sent.add(e); });
    q->start();
    q->put(make("opener", 0, 0));
    ASSERT_TRUE(sent.waitFor(1, 2s));
    for (const auto& e : c.held) q->put(e);
    ASSERT_TRUE(sent.waitFor(2, 3s));
    EXPECT_EQ(sent.ids()[1], c.want);
    // Let the last window close before `sent` goes away.
    std::this_thread::sleep_for(400ms);
  }
}

// After a quiet period of at least the interval the next one goes out at once.
TEST(TimedTrapQueue, QuietPeriodSendsAtOnce) {
  Sent sent;
  auto q = new TimedTrapQueue<Exec>(100ms, [&](const Exec& e) { sent.add(e); });
  q->start();
  q->put(make("1", 0, 0));
  ASSERT_TRUE(sent.waitFor(1, 2s));
  std::this_thread::sleep_for(250ms);  // the window closed empty
  auto before = std::chrono::steady_clock::now();
  q->put(make("2", 0, 0));
  ASSERT_TRUE(sent.waitFor(2, 2s));
  std::lock_guard l(sent.mu);
  EXPECT_LT(sent.items[1].second - before, 80ms);
  std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace relvane
