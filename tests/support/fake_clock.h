// A monotonic clock that only moves when the test says so.
#pragma once

#include <chrono>

#include "relvane/values/cache_value.h"

namespace relvane::testing {

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MonoClock fn() {
    return [this] { return now; };
  }
  void advance(std::chrono::nanoseconds d) { now += d; }
};

}  // namespace relvane::testing
