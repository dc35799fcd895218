#include "platform/retry_timer.h"

#include <algorithm>

#include "platform/signals.h"

namespace relvane::platform {

RetryTimer::RetryTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds cap, std::function<bool()> attempt,
                       std::function<void(std::chrono::nanoseconds)> announce)
    : first_(std::min(first, cap)), cap_(cap), attempt_(std::move(attempt)), announce_(std::move(announce)) {
  thread_ = std::thread([this] { run(); });
}

RetryTimer::~RetryTimer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::chrono::nanoseconds RetryTimer::delay(int n, std::chrono::nanoseconds first, std::chrono::nanoseconds cap) {
  auto d = std::min(first, cap);
  for (int i = 0; i < n && d < cap; ++i) d = std::min(d * 2, cap);
  return d;
}

void RetryTimer::scheduleLocked() {
  auto d = delay(failures_++, first_, cap_);
  due_ = Clock::now() + d;
  if (announce_) announce_(d);
  cv_.notify_all();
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
  due_ = Clock::now();
  cv_.notify_all();
}

bool RetryTimer::pending() const {
  MutexLock lock(mu_);
  return due_.has_value();
}

void RetryTimer::run() {
  blockSignalsInThisThread();
  while (true) {
    {
      UniqueLock lock(mu_);
      while (!stopping_ && !(due_ && Clock::now() >= *due_)) {
        if (due_) {
          lock.waitUntil(cv_, *due_);
        } else {
          lock.wait(cv_);
        }
      }
      if (stopping_) return;
      due_.reset();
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
