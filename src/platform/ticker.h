// A periodic schedule on its own thread. The first tick comes one interval
// after the start. When a tick's work outlasts the interval, one tick waits
// and the next work starts at once; further ticks that fell due are dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace relvane::platform {

class Ticker {
 public:
  Ticker(std::chrono::nanoseconds interval, std::function<void()> work, Clock& clock = steadyClock());
  ~Ticker();  // stops and joins (the daemon's schedules never stop)
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void stop();

 private:
  void run();

  const std::chrono::nanoseconds interval_;
  std::function<void()> work_;
  Clock& clock_;
  const std::unique_ptr<Alarm> alarm_;  // cancelled by stop()
  std::thread thread_;
};

}  // namespace relvane::platform
