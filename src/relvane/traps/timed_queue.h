// The timed trap queue: at most one notification leaves per window of
// `interval`. The first one after a quiet period goes out at once and opens
// a window; what arrives inside a window is held, and when the window ends
// exactly one held notification is sent — a later one replaces the choice
// when both its severity and its last change are at least the chosen one's —
// which opens the next window. At most one flush task waits at any time: a
// detached thread that waits on the clock for the window's end and flushes.
//
// Exec must expose `trigger.Severity` and `trigger.LastChange`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/signals.h"

namespace relvane {

template <typename Exec>
class TimedTrapQueue {
 public:
  // send delivers one notification and logs its own failure; dropped, when
  // set, is told how many held notifications a window's choice left out.
  // capacity bounds the notifications handed over and not yet taken by the
  // queue thread (which waits while a send is in progress); 0 is a
  // rendezvous. The clock must outlive every flush task.
  TimedTrapQueue(std::chrono::nanoseconds interval, std::function<void(const Exec&)> send,
                 std::function<void(std::size_t)> dropped = {}, std::size_t capacity = 0,
                 platform::Clock& clock = platform::steadyClock())
      : interval_(interval), send_(std::move(send)), dropped_(std::move(dropped)), queue_(capacity), clock_(clock) {}

  // Starts the thread that takes notifications from the queue. Never ends.
  void start() {
    std::thread([this] {
      platform::blockSignalsInThisThread();
      while (true) accept(queue_.receive());
    }).detach();
  }

  // Hands one notification to the queue thread, waiting for room.
  void put(Exec e) { queue_.send(std::move(e)); }
  // Hands it over without waiting; false (and nothing queued) when the
  // hand-off is full. No caller ever waits on a stalled master agent here.
  bool offer(Exec e) { return queue_.trySend(std::move(e)); }

  // For tests: notifications waiting for the end of the window.
  std::size_t pendingCount() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return pending_.size();
  }

 private:
  void accept(Exec e) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    auto now = clock_.now();
    if (!lastSent_ || (!flushPending_ && now - *lastSent_ >= interval_)) {
      send_(e);
      lastSent_ = clock_.now();
      flushPending_ = true;
      startFlush(*lastSent_ + interval_);
      return;
    }
    if (!flushPending_) {
      flushPending_ = true;
      startFlush(*lastSent_ + interval_);
    }
    pending_.push_back(std::move(e));
  }

  void startFlush(platform::Clock::time_point due) {
    std::thread([this, due] {
      platform::blockSignalsInThisThread();
      auto alarm = clock_.alarm();  // held until the flush is done
      alarm->waitUntil(due);
      flush();
    }).detach();
  }

  void flush() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    if (!pending_.empty()) {
      std::size_t chosen = 0;
      for (std::size_t i = 1; i < pending_.size(); ++i) {
        const auto& c = pending_[chosen].trigger;
        const auto& t = pending_[i].trigger;
        if (t.Severity >= c.Severity && t.LastChange >= c.LastChange) chosen = i;
      }
      Exec e = std::move(pending_[chosen]);
      if (dropped_ && pending_.size() > 1) dropped_(pending_.size() - 1);
      pending_.clear();
      send_(e);
      lastSent_ = clock_.now();
    }
    flushPending_ = false;
  }

  const std::chrono::nanoseconds interval_;
  std::function<void(const Exec&)> send_;
  std::function<void(std::size_t)> dropped_;
  platform::Channel<Exec> queue_;
  platform::Clock& clock_;

  platform::Mutex mu_;  // the trap lock
  std::vector<Exec> pending_ GUARDED_BY(mu_);
  std::optional<platform::Clock::time_point> lastSent_ GUARDED_BY(mu_);
  bool flushPending_ GUARDED_BY(mu_) = false;
};

}  // namespace relvane
