#include "platform/ticker.h"

#include "platform/signals.h"

namespace relvane::platform {

Ticker::Ticker(std::chrono::nanoseconds interval, std::function<void()> work)
    : interval_(interval), work_(std::move(work)) {
  thread_ = std::thread([this] { run(); });
}

Ticker::~Ticker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Ticker::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void Ticker::run() {
  blockSignalsInThisThread();
  const auto start = Clock::now();
  // Ticks fall on start + k * interval; k counts the next one due.
  std::int64_t k = 1;
  bool waiting = false;  // a tick fell due while working
  while (true) {
    if (!waiting) {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, start + k * interval_, [&] { return stopping_; })) return;
    } else {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    work_();
    // Every grid point passed during the work collapses into one waiting tick.
    auto now = Clock::now();
    auto elapsed = now - start;
    std::int64_t passed = elapsed / interval_;  // grid points at or before now
    waiting = passed > k;
    k = passed + 1;
  }
}

}  // namespace relvane::platform
