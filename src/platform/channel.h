// A blocking queue between threads with a fixed capacity. Capacity 0 is a
// rendezvous: send returns only once a receiver has taken the value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/mutex.h"

namespace relvane::platform {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (capacity > 0) or taken (capacity 0).
  void send(T value) EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    if (capacity_ == 0) {
      std::uint64_t ticket = ++sent_;
      items_.push_back(std::move(value));
      notEmpty_.notify_one();
      while (received_ < ticket) lock.wait(taken_);
      return;
    }
    while (items_.size() >= capacity_) lock.wait(notFull_);
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
  }

  // Queues without waiting; false when the queue is full (a rendezvous
  // channel accepts only when a receiver is already waiting).
  bool trySend(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (capacity_ == 0) {
      if (waiting_ <= items_.size()) return false;
      ++sent_;
      items_.push_back(std::move(value));
      notEmpty_.notify_one();
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  T receive() EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    ++waiting_;
    while (items_.empty()) lock.wait(notEmpty_);
    --waiting_;
    return takeLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    using Clock = std::chrono::steady_clock;
    UniqueLock lock(mu_);
    ++waiting_;
    const auto deadline = Clock::now() + std::chrono::ceil<Clock::duration>(timeout);
    bool got = true;
    while (items_.empty()) {
      if (lock.waitUntil(notEmpty_, deadline) == std::cv_status::timeout) {
        got = !items_.empty();
        break;
      }
    }
    --waiting_;
    if (!got) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() REQUIRES(mu_) {
    T value = std::move(items_.front());
    items_.pop_front();
    if (capacity_ == 0) {
      ++received_;
      taken_.notify_all();
    } else {
      notFull_.notify_one();
    }
    return value;
  }

  const std::size_t capacity_;
  Mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable taken_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::uint64_t sent_ GUARDED_BY(mu_) = 0;
  std::uint64_t received_ GUARDED_BY(mu_) = 0;
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace relvane::platform
