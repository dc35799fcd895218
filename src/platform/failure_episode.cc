#include "platform/failure_episode.h"

#include <fmt/format.h>

namespace relvane::platform {

FailureEpisode::FailureEpisode(std::chrono::nanoseconds summaryEvery) : summaryEvery_(summaryEvery) {}

FailureEpisode::Failure FailureEpisode::failed() {
  MutexLock lock(mu_);
  const auto now = Clock::now();
  ++unlogged_;
  Say say = Say::kNothing;
  if (failures_++ == 0) {
    first_ = now;
    say = Say::kFirst;
  } else if (now - lastLine_ >= summaryEvery_) {
    say = Say::kSummary;
  }
  last_ = say;
  Failure f{say, failures_, unlogged_, now - first_};
  if (say != Say::kNothing) {
    lastLine_ = now;
    unlogged_ = 0;
  }
  return f;
}

std::optional<FailureEpisode::Recovery> FailureEpisode::succeeded() {
  MutexLock lock(mu_);
  if (failures_ == 0) return std::nullopt;
  Recovery r{failures_, Clock::now() - first_};
  failures_ = 0;
  unlogged_ = 0;
  return r;
}

bool FailureEpisode::lastInFull() const {
  MutexLock lock(mu_);
  return last_ == Say::kFirst;
}

bool FailureEpisode::failing() const {
  MutexLock lock(mu_);
  return failures_ > 0;
}

std::string shortDuration(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

}  // namespace relvane::platform
