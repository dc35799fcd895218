#include "platform/retry_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <vector>

#include "support/fake_clock.h"

namespace relvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(RetryTimer, DelaysDoubleUpToTheCap) {
  struct Case {
    int n;
    std::chrono::seconds first, cap, want;
  };
  const Case cases[] = {
      {0, 5s, 3600s, 5s},   {1, 5s, 3600s, 10s}, {2, 5s, 3600s, 20s},     {9, 5s, 3600s, 2560s},
      {10, 5s, 3600s, 3600s}, {60, 5s, 3600s, 3600s},  // no overflow however many failures
      {0, 5s, 2s, 2s},      {3, 5s, 2s, 2s},       // a cap below the first delay wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(RetryTimer::delay(c.n, c.first, c.cap), c.want) << c.n << " " << c.first << " " << c.cap;
}

// Fails twice, then succeeds: two announced delays, doubling, three
// attempts in all; a later failure starts the series again at the first.
class RetrySeries : public ::testing::Test {
 protected:
  std::vector<std::chrono::nanoseconds> announced() {
    std::lock_guard l(mu);
    return delays;
  }
  void announce(std::chrono::nanoseconds d) {
    std::lock_guard l(mu);
    delays.push_back(d);
  }
  bool attempt(bool ok) {
    std::lock_guard l(mu);
    ++attempts;
    cv.notify_all();
    return ok;
  }
  bool awaitAttempts(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return attempts >= n; });
  }
  int attemptsSoFar() {
    std::lock_guard l(mu);
    return attempts;
  }
  testing::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::nanoseconds> delays;
  int attempts = 0;
  std::atomic<int> failuresLeft{2};
};

TEST_F(RetrySeries, RetriesUntilASuccess) {
  RetryTimer timer(
      20ms, 1s, [&] { return attempt(failuresLeft.fetch_sub(1) <= 0); },
      [&](std::chrono::nanoseconds d) { announce(d); }, clock);
  timer.failed();
  timer.failed();  // already scheduled: no second series
  EXPECT_EQ(announced(), (std::vector<std::chrono::nanoseconds>{20ms}));
  // Each attempt comes when its delay is over, not before.
  for (auto d : {20ms, 40ms, 80ms}) {
    const int before = attemptsSoFar();
    ASSERT_TRUE(clock.awaitDeadline(clock.now() + d));
    clock.advance(d - 1ns);
    EXPECT_EQ(attemptsSoFar(), before);
    clock.advance(1ns);
    ASSERT_TRUE(awaitAttempts(before + 1));
  }
  // The success is taken in: the thread waits for nothing now.
  ASSERT_TRUE(clock.awaitDeadline(testing::FakeClock::time_point::max()));
  EXPECT_FALSE(timer.pending());
  EXPECT_EQ(attemptsSoFar(), 3);
  EXPECT_EQ(announced(), (std::vector<std::chrono::nanoseconds>{20ms, 40ms, 80ms}));

  // A new series starts at the first delay.
  timer.failed();
  EXPECT_EQ(announced().back(), 20ms);
  clock.advance(20ms);
  ASSERT_TRUE(awaitAttempts(4));
  EXPECT_EQ(attemptsSoFar(), 4);
}

// hurry() makes the scheduled attempt due at once; the series goes on from
// there. With nothing scheduled it does nothing.
TEST_F(RetrySeries, HurryMakesTheScheduledAttemptDueNow) {
  RetryTimer timer(
      10s, 1h, [&] { return attempt(false); }, [&](std::chrono::nanoseconds d) { announce(d); }, clock);
  timer.hurry();
  EXPECT_FALSE(timer.pending());
  timer.failed();
  ASSERT_TRUE(clock.awaitDeadline(clock.now() + 10s));
  timer.hurry();
  ASSERT_TRUE(awaitAttempts(1));  // without the clock moving
  // The next delay doubles, as after any failed attempt.
  ASSERT_TRUE(clock.awaitDeadline(clock.now() + 20s));
  EXPECT_EQ(announced(), (std::vector<std::chrono::nanoseconds>{10s, 20s}));
  EXPECT_EQ(attemptsSoFar(), 1);
}

TEST_F(RetrySeries, ASuccessElsewhereCancels) {
  RetryTimer timer(10s, 10s, [&] { return attempt(true); }, {}, clock);
  timer.failed();
  EXPECT_TRUE(timer.pending());
  timer.succeeded();
  EXPECT_FALSE(timer.pending());
  clock.advance(1h);
  EXPECT_EQ(attemptsSoFar(), 0);
}

}  // namespace
}  // namespace relvane::platform
