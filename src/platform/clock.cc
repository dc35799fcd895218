#include "platform/clock.h"

#include <condition_variable>

#include "platform/mutex.h"

namespace relvane::platform {
namespace {

class SteadyAlarm final : public Alarm {
 public:
  bool waitUntil(std::chrono::steady_clock::time_point deadline) override EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    while (!cancelled_ && !woken_ && std::chrono::steady_clock::now() < deadline) {
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        lock.wait(cv_);
      } else {
        lock.waitUntil(cv_, deadline);
      }
    }
    woken_ = false;
    return !cancelled_;
  }
  void wake() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void cancel() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> alarm() override { return std::make_unique<SteadyAlarm>(); }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace relvane::platform
