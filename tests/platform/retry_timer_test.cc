#include "platform/retry_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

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
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
  std::atomic<int> attempts{0};
  std::atomic<int> failuresLeft{2};
};

TEST_F(RetrySeries, RetriesUntilASuccess) {
  RetryTimer timer(
      20ms, 1s, [&] { ++attempts; return failuresLeft.fetch_sub(1) <= 0; },
      [&](std::chrono::nanoseconds d) {
        std::lock_guard l(mu);
        delays.push_back(d);
      });
  timer.failed();
  timer.failed();  // already scheduled: no second series
  for (int i = 0; i < 1000 && attempts.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(attempts.load(), 3);
  for (int i = 0; i < 100 && timer.pending(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(timer.pending());
  EXPECT_EQ(announced(), (std::vector<std::chrono::nanoseconds>{20ms, 40ms, 80ms}));

  timer.failed();
  for (int i = 0; i < 1000 && attempts.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(attempts.load(), 4);
  EXPECT_EQ(announced().back(), 20ms);
}

TEST_F(RetrySeries, ASuccessElsewhereCancels) {
  RetryTimer timer(10s, 10s, [&] { ++attempts; return true; });
  timer.failed();
  EXPECT_TRUE(timer.pending());
  timer.succeeded();
  EXPECT_FALSE(timer.pending());
  EXPECT_EQ(attempts.load(), 0);
}

}  // namespace
}  // namespace relvane::platform
