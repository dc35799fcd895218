#include "platform/retry_timer.h"

#include <algorithm>

#include "platform/signals.h"

namespace relvane::platform {

RetryTimer::RetryTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds cap, std::function<bool()> attempt,
                       std::function<void(std::chrono::nanoseconds)> announce, Clock& clock)
    : first_(std::min(first, cap)),
      cap_(cap),
      attempt_(std::move(attempt)),
      announce_(std::move(announce)),
      clock_(clock),
      alarm_(clock.alarm()) {
  thread_ = std::thread([this] { run(); });
}

RetryTimer::~RetryTimer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  alarm_->cancel();
  if (thread_.joinable()) thread_.join();
}

std::chrono::nanoseconds RetryTimer::delay(int n, std::chrono::nanoseconds first, std::chrono::nanoseconds cap) {
  auto d = std::min(first, cap);
  for (int i = 0; i < n && d < cap; ++i) d = std::min(d * 2, cap);
  return d;
}

void RetryTimer::scheduleLocked() {
  auto d = delay(failures_++, first_, cap_);
  due_ = clock_.now() + d;
  if (announce_) announce_(d);
  alarm_->wake();
}

void RetryTimer::failed() {
  MutexLock lock(mu_);
  if (!due_) scheduleLocked();
}

void RetryTimer::succeeded() {
  MutexLock lock(mu_);
  due_.reset();
  failures_ = 0;
}

void RetryTimer::hurry() {
  MutexLock lock(mu_);
  if (!due_) return;
  due_ = clock_.now();
  alarm_->wake();
}

bool RetryTimer::pending() const {
  MutexLock lock(mu_);
  return due_.has_value();
}

void RetryTimer::run() {
  blockSignalsInThisThread();
  while (true) {
    // The wait is outside the lock; a schedule made meanwhile wakes it.
    std::optional<Clock::time_point> wait;  // none: the attempt is due
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      if (!due_) {
        wait = Clock::time_point::max();
      } else if (clock_.now() < *due_) {
        wait = *due_;
      } else {
        due_.reset();
      }
    }
    if (wait) {
      if (!alarm_->waitUntil(*wait)) return;
      continue;
    }
    bool ok = attempt_();
    MutexLock lock(mu_);
    if (ok) {
      failures_ = 0;
    } else if (!due_) {
      scheduleLocked();
    }
  }
}

}  // namespace relvane::platform
