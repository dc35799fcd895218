// A periodic schedule on its own thread. The first tick comes one interval
// after the start. When a tick's work outlasts the interval, one tick waits
// and the next work starts at once; further ticks that fell due are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace relvane::platform {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(std::chrono::nanoseconds interval, std::function<void()> work);
  ~Ticker();  // stops and joins (the daemon's schedules never stop)
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void stop();

 private:
  void run();

  const std::chrono::nanoseconds interval_;
  std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace relvane::platform
