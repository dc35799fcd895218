// Tries a failed piece of work again, soon at first and then less often:
// after `first`, then after twice as long each time, up to `cap`. A success,
// reported by the attempt itself or from elsewhere, stops the retries and
// starts the next series at `first` again. One thread, started at creation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace relvane::platform {

class RetryTimer {
 public:
  // attempt answers whether it succeeded; announce, when set, is told each
  // delay as it is scheduled (before it is waited out).
  RetryTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds cap, std::function<bool()> attempt,
             std::function<void(std::chrono::nanoseconds)> announce = {}, Clock& clock = steadyClock());
  ~RetryTimer();  // stops and joins
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  // The work failed: an attempt follows after the next delay, unless one is
  // already scheduled.
  void failed() EXCLUDES(mu_);
  // The work succeeded: nothing is scheduled any more.
  void succeeded() EXCLUDES(mu_);
  // Whether an attempt is scheduled.
  bool pending() const EXCLUDES(mu_);
  // The attempt scheduled, if any, is due now; the series goes on.
  void hurry() EXCLUDES(mu_);

  // first, 2*first, 4*first … capped at cap, for the n-th delay (from 0).
  static std::chrono::nanoseconds delay(int n, std::chrono::nanoseconds first, std::chrono::nanoseconds cap);

 private:
  void run() EXCLUDES(mu_);
  void scheduleLocked() REQUIRES(mu_);

  const std::chrono::nanoseconds first_;
  const std::chrono::nanoseconds cap_;
  std::function<bool()> attempt_;
  std::function<void(std::chrono::nanoseconds)> announce_;

  Clock& clock_;
  const std::unique_ptr<Alarm> alarm_;  // woken by a new schedule, cancelled by the destructor
  mutable Mutex mu_;
  std::optional<Clock::time_point> due_ GUARDED_BY(mu_);
  int failures_ GUARDED_BY(mu_) = 0;  // in the current series
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace relvane::platform
