#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/fake_clock.h"

namespace relvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The work's runs as the test sees them: the clock's time at each start,
// and a gate that holds a run until the test opens it.
struct Runs {
  explicit Runs(FakeClock& c) : clock(c) {}
  FakeClock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  std::size_t holdRun = 0;  // run number (1-based) held at its start; 0: none
  bool released = false;

  void work() {
    std::unique_lock l(mu);
    starts.push_back(clock.now());
    cv.notify_all();
    if (starts.size() == holdRun) cv.wait(l, [&] { return released; });
  }
  bool awaitRuns(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return starts.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return starts.size();
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Ticker, FirstTickOneIntervalAfterStart) {
  FakeClock clock;
  Runs runs(clock);
  const auto start = clock.now();
  {
    Ticker t(50ms, [&] { runs.work(); }, clock);
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(clock.awaitWaiting(1));
      EXPECT_EQ(clock.waitingDeadlines(), std::vector<Clock::time_point>{start + k * 50ms});
      clock.advance(50ms - 1ns);
      EXPECT_EQ(runs.count(), static_cast<std::size_t>(k - 1));
      clock.advance(1ns);
      ASSERT_TRUE(runs.awaitRuns(k));
    }
  }
  std::lock_guard l(runs.mu);
  EXPECT_EQ(runs.starts, (std::vector<Clock::time_point>{start + 50ms, start + 100ms, start + 150ms}));
}

// Work that outlasts several intervals leaves exactly one tick waiting: the
// second run starts right after the long first one, and the third waits for
// the schedule again instead of running at once.
TEST(Ticker, OverrunLeavesOneTickWaiting) {
  FakeClock clock;
  Runs runs(clock);
  runs.holdRun = 1;
  const auto start = clock.now();
  {
    Ticker t(50ms, [&] { runs.work(); }, clock);
    ASSERT_TRUE(clock.awaitWaiting(1));
    clock.advance(50ms);
    ASSERT_TRUE(runs.awaitRuns(1));
    clock.advance(260ms);  // the first run spans ~5 ticks
    runs.release();
    ASSERT_TRUE(runs.awaitRuns(2));  // without the clock moving
    ASSERT_TRUE(clock.awaitWaiting(1));
    EXPECT_EQ(clock.waitingDeadlines(), std::vector<Clock::time_point>{start + 350ms});
    EXPECT_EQ(runs.count(), 2u);
    clock.advance(40ms);
    ASSERT_TRUE(runs.awaitRuns(3));
  }
  std::lock_guard l(runs.mu);
  EXPECT_EQ(runs.starts, (std::vector<Clock::time_point>{start + 50ms, start + 310ms, start + 350ms}));
}

// stop() ends a wait under way; the thread is joined at once.
TEST(Ticker, StopEndsTheWait) {
  FakeClock clock;
  Runs runs(clock);
  {
    Ticker t(1h, [&] { runs.work(); }, clock);
    ASSERT_TRUE(clock.awaitWaiting(1));
  }
  EXPECT_EQ(runs.count(), 0u);
  EXPECT_TRUE(clock.awaitNoAlarms());
}

}  // namespace
}  // namespace relvane::platform
