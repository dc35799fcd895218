// Time as the code that waits on it sees it. Production code uses
// steadyClock(); tests hand in a clock that moves only when they say so,
// so that schedules are checked without sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace relvane::platform {

class Clock;

// One thread's wait on a clock, which another thread can cut short.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Blocks until the clock reaches deadline (true), wake() was called (true,
  // early) or cancel() was called (false; at once from then on). A deadline
  // of time_point::max() waits for wake() or cancel() only.
  virtual bool waitUntil(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the wait under way, or the next one when none is, early: for a
  // waiter that checks its condition again.
  virtual void wake() = 0;
  // Ends the wait under way and every later one.
  virtual void cancel() = 0;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::unique_ptr<Alarm> alarm() = 0;
};

// The process's monotonic clock (std::chrono::steady_clock).
Clock& steadyClock();

}  // namespace relvane::platform
