// A blocking queue between threads with a fixed capacity. Capacity 0 is a
// rendezvous: send returns only once a receiver has taken the value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace relvane::platform {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (capacity > 0) or taken (capacity 0).
  void send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      std::uint64_t ticket = ++sent_;
      items_.push_back(std::move(value));
      notEmpty_.notify_one();
      taken_.wait(lock, [&] { return received_ >= ticket; });
      return;
    }
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
  }

  // Queues without waiting; false when the queue is full (a rendezvous
  // channel accepts only when a receiver is already waiting).
  bool trySend(T value) {
    std::unique_lock lock(mu_);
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

  T receive() {
    std::unique_lock lock(mu_);
    ++waiting_;
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    --waiting_;
    return takeLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_;
    bool got = notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    --waiting_;
    if (!got) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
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
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable taken_;
  std::deque<T> items_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace relvane::platform
