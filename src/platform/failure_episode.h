// Which failures of a repeated piece of work to log while a peer is down:
// the first of an episode in full, then a summary at most every
// summaryEvery, and one line when the work succeeds again. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/mutex.h"

namespace relvane::platform {

class FailureEpisode {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Say { kFirst, kSummary, kNothing };

  explicit FailureEpisode(std::chrono::nanoseconds summaryEvery = std::chrono::minutes(5));

  // A failure, and the failures of the episode so far (this one included).
  struct Failure {
    Say say;
    std::uint64_t failures;
    std::uint64_t unlogged;  // since the last line, this one included
    std::chrono::nanoseconds since;  // from the episode's first failure
  };
  Failure failed() EXCLUDES(mu_);
  // A success: the episode it ends, if one was open.
  struct Recovery {
    std::uint64_t failures;
    std::chrono::nanoseconds lasted;
  };
  std::optional<Recovery> succeeded() EXCLUDES(mu_);
  bool failing() const EXCLUDES(mu_);
  // Whether the last failure was logged in full (the first of its episode);
  // lines that only repeat it are left out otherwise.
  bool lastInFull() const EXCLUDES(mu_);

 private:
  const std::chrono::nanoseconds summaryEvery_;
  mutable Mutex mu_;
  std::uint64_t failures_ GUARDED_BY(mu_) = 0;
  std::uint64_t unlogged_ GUARDED_BY(mu_) = 0;
  Clock::time_point first_ GUARDED_BY(mu_);
  Clock::time_point lastLine_ GUARDED_BY(mu_);
  Say last_ GUARDED_BY(mu_) = Say::kFirst;
};

// "12s", "4m05s", "1h02m": how long an episode lasted, for log lines.
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace relvane::platform
