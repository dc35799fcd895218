#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace relvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, AlarmEndsAtThePastDeadlineOrOnCancel) {
  Clock& clock = steadyClock();
  auto alarm = clock.alarm();
  auto before = clock.now();
  EXPECT_TRUE(alarm->waitUntil(before));
  EXPECT_TRUE(alarm->waitUntil(before - 1h));
  EXPECT_GE(clock.now(), before);

  // A cancel from another thread ends a wait that would last an hour, and
  // every wait after it.
  std::thread canceller([&] { alarm->cancel(); });
  EXPECT_FALSE(alarm->waitUntil(clock.now() + 1h));
  canceller.join();
  EXPECT_FALSE(alarm->waitUntil(before));
}

// wake() ends the wait under way, or the next one, early and once.
TEST(SteadyClock, WakeEndsOneWaitEarly) {
  Clock& clock = steadyClock();
  auto alarm = clock.alarm();
  alarm->wake();
  EXPECT_TRUE(alarm->waitUntil(clock.now() + 1h));
  std::thread waker([&] { alarm->wake(); });
  EXPECT_TRUE(alarm->waitUntil(Clock::time_point::max()));
  waker.join();
  alarm->cancel();
  EXPECT_FALSE(alarm->waitUntil(Clock::time_point::max()));
}

}  // namespace
}  // namespace relvane::platform
