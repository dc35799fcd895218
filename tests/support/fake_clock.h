// A monotonic clock that only moves when the test says so. A wait on it
// (platform::Alarm) ends when advance() reaches its deadline, so a schedule
// is checked step by step without sleeping; the test can wait until a
// thread is waiting and see for when.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "relvane/values/cache_value.h"

namespace relvane::testing {

class FakeAlarm;

class FakeClock final : public platform::Clock {
 public:
  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  time_point now() const override;
  std::unique_ptr<platform::Alarm> alarm() override;

  // The clock as the caches take it.
  MonoClock fn() {
    return [this] { return now(); };
  }
  // Moves time on; every wait whose deadline it reaches ends.
  void advance(std::chrono::nanoseconds d);

  // Blocks until n waits are under way; false if that did not happen
  // within limit of real time.
  bool awaitWaiting(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Blocks until a wait for deadline is under way; false if that did not
  // happen within limit of real time.
  bool awaitDeadline(time_point deadline, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The deadlines of the waits under way, earliest first.
  std::vector<time_point> waitingDeadlines();
  // Blocks until every alarm made on this clock is gone: no thread uses
  // the clock any more. False if not within limit of real time.
  bool awaitNoAlarms(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  friend class FakeAlarm;
  void forget(FakeAlarm* a);
  void waitBegins(time_point deadline);
  void waitEnds(time_point deadline);

  // Lock order: mu_, an alarm's own lock, watchMu_.
  mutable platform::Mutex mu_;
  time_point now_ GUARDED_BY(mu_){std::chrono::hours(1)};
  std::set<FakeAlarm*> alarms_ GUARDED_BY(mu_);

  platform::Mutex watchMu_;
  std::condition_variable watchCv_;
  std::multiset<time_point> waiting_ GUARDED_BY(watchMu_);
  std::size_t alarmCount_ GUARDED_BY(watchMu_) = 0;
};

}  // namespace relvane::testing
