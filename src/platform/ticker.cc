#include "platform/ticker.h"

#include "platform/signals.h"

namespace relvane::platform {

Ticker::Ticker(std::chrono::nanoseconds interval, std::function<void()> work, Clock& clock)
    : interval_(interval), work_(std::move(work)), clock_(clock), alarm_(clock.alarm()) {
  thread_ = std::thread([this] { run(); });
}

Ticker::~Ticker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Ticker::stop() { alarm_->cancel(); }

void Ticker::run() {
  blockSignalsInThisThread();
  const auto start = clock_.now();
  // Ticks fall on start + k * interval; k counts the next one due.
  std::int64_t k = 1;
  bool waiting = false;  // a tick fell due while working
  while (true) {
    // A waiting tick runs at once; the wait on a past deadline only asks
    // whether stop() came.
    if (!alarm_->waitUntil(waiting ? start : start + k * interval_)) return;
    work_();
    // Every grid point passed during the work collapses into one waiting tick.
    auto elapsed = clock_.now() - start;
    std::int64_t passed = elapsed / interval_;  // grid points at or before now
    waiting = passed > k;
    k = passed + 1;
  }
}

}  // namespace relvane::platform
