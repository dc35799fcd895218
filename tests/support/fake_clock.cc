/*
 * Implements a clock moved by hand and its alarms. advance() sets the clock's time and pushes it
 * into each registered alarm, whose condition variable then wakes a thread sleeping in waitUntil.
 * The alarm reports the start and end of each sleep to the clock, which keeps the deadlines in
 * waiting_, so a test can block until a thread sleeps and only then advance. Alarms hold a
 * reference to the clock, so it must outlive them.
 */
#include "support/fake_clock.h"

namespace relvane::testing {

class FakeAlarm final : public platform::Alarm {
 public:
  FakeAlarm(FakeClock& clock, FakeClock::time_point now) : clock_(clock), now_(now) {}
  // forget() takes the clock's mu_, so an advance() already going through the alarms finishes with
  // this one before its members are destroyed.
  ~FakeAlarm() override { clock_.forget(this); }

  bool waitUntil(FakeClock::time_point deadline) override EXCLUDES(mu_) {
    platform::UniqueLock lock(mu_);
    if (cancelled_) return false;
    // A wake() that came before the wait is remembered and used up here; several such wakes end
    // only one wait.
    if (woken_ || now_ >= deadline) {
      woken_ = false;
      return true;
    }
    // Reported while mu_ is held: an advance() made once the test sees this wait blocks in moveTo
    // until the thread sleeps, so its notification is not lost.
    clock_.waitBegins(deadline);
    while (!cancelled_ && !woken_ && now_ < deadline) lock.wait(cv_);
    clock_.waitEnds(deadline);
    woken_ = false;
    return !cancelled_;
  }

  void wake() override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  void cancel() override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  void moveTo(FakeClock::time_point t) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

 private:
  FakeClock& clock_;
  platform::Mutex mu_;
  std::condition_variable cv_;
  FakeClock::time_point now_ GUARDED_BY(mu_);  // the clock's, as of the last advance
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
};

FakeClock::time_point FakeClock::now() const {
  platform::MutexLock lock(mu_);
  return now_;
}

std::unique_ptr<platform::Alarm> FakeClock::alarm() {
  platform::MutexLock lock(mu_);
  auto a = std::make_unique<FakeAlarm>(*this, now_);
  alarms_.insert(a.get());
  platform::MutexLock watch(watchMu_);
  ++alarmCount_;
  return a;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  platform::MutexLock lock(mu_);
  now_ += d;
  for (auto* a : alarms_) a->moveTo(now_);
}

void FakeClock::forget(FakeAlarm* a) {
  platform::MutexLock lock(mu_);
  alarms_.erase(a);
  platform::MutexLock watch(watchMu_);
  --alarmCount_;
  watchCv_.notify_all();
}

void FakeClock::waitBegins(time_point deadline) {
  platform::MutexLock watch(watchMu_);
  waiting_.insert(deadline);
  watchCv_.notify_all();
}

void FakeClock::waitEnds(time_point deadline) {
  platform::MutexLock watch(watchMu_);
  // Erases one entry through its iterator; erasing by value would also drop equal deadlines of
  // other alarms.
  waiting_.erase(waiting_.find(deadline));
  watchCv_.notify_all();
}

bool FakeClock::awaitWaiting(std::size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  platform::UniqueLock watch(watchMu_);
  while (waiting_.size() < n)
    if (watch.waitUntil(watchCv_, until) == std::cv_status::timeout) return waiting_.size() >= n;
  return true;
}

bool FakeClock::awaitDeadline(time_point deadline, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  platform::UniqueLock watch(watchMu_);
  while (waiting_.count(deadline) == 0)
    if (watch.waitUntil(watchCv_, until) == std::cv_status::timeout) return waiting_.count(deadline) != 0;
  return true;
}

std::vector<FakeClock::time_point> FakeClock::waitingDeadlines() {
  platform::MutexLock watch(watchMu_);
  return {waiting_.begin(), waiting_.end()};
}

bool FakeClock::awaitNoAlarms(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  platform::UniqueLock watch(watchMu_);
  while (alarmCount_ != 0)
    if (watch.waitUntil(watchCv_, until) == std::cv_status::timeout) return alarmCount_ == 0;
  return true;
}

}  // namespace relvane::testing
