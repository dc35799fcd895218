#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace relvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, FirstTickOneIntervalAfterStart) {
  auto start = Clock::now();
  std::atomic<int> ticks{0};
  std::atomic<Clock::duration> first{};
  {
    Ticker t(50ms, [&] {
      if (ticks++ == 0) first = Clock::now() - start;
    });
    while (ticks.load() < 3) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(first.load(), 50ms);
}

// Work that outlasts several intervals leaves exactly one tick waiting.
TEST(Ticker, OverrunLeavesOneTickWaiting) {
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  {
    Ticker t(50ms, [&] {
      std::size_t n;
      {
        std::lock_guard l(mu);
        starts.push_back(Clock::now());
        n = starts.size();
      }
      if (n == 1) std::this_thread::sleep_for(260ms);  // spans ~5 ticks
      std::lock_guard l(mu);
      ends.push_back(Clock::now());
    });
    while (true) {
      {
        std::lock_guard l(mu);
        if (starts.size() >= 3) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::lock_guard l(mu);
  // The second run starts right after the long first one ...
  EXPECT_LT(starts[1] - ends[0], 30ms);
  // ... and the third waits for the schedule again instead of running at once.
  EXPECT_GT(starts[2] - ends[1], 1ms);
}

}  // namespace
}  // namespace relvane::platform
