#include "relvane/app/zabbix_connector.h"

#include "platform/log.h"
#include "platform/retry_timer.h"
#include "platform/signals.h"

namespace relvane {

ZabbixConnector::ZabbixConnector(zabbix::Connection& conn, std::function<void()> connected)
    : conn_(conn), connected_(std::move(connected)) {}

ZabbixConnector::~ZabbixConnector() {
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ZabbixConnector::FirstOutcome ZabbixConnector::start(std::chrono::nanoseconds grace) {
  {
    platform::MutexLock lock(mu_);
    callerWaiting_ = true;
  }
  thread_ = std::thread([this] { run(); });
  platform::UniqueLock lock(mu_);
  const auto due = std::chrono::steady_clock::now() + grace;
  while (!firstOutcome_ && std::chrono::steady_clock::now() < due) lock.waitUntil(cv_, due);
  if (!firstOutcome_) {
    callerWaiting_ = false;
    return {First::kPending, {}};
  }
  if (*firstOutcome_) return {First::kConnected, {}};
  return {First::kFailed, firstOutcome_->error()};
}

void ZabbixConnector::waitFirstAttempt() {
  platform::UniqueLock lock(mu_);
  while (!firstOutcome_ && !stopping_) lock.wait(cv_);
}

void ZabbixConnector::run() {
  platform::blockSignalsInThisThread();
  for (int attempt = 0;; ++attempt) {
    Status st = conn_.connect();
    bool callerLogs = false;
    {
      platform::MutexLock lock(mu_);
      if (attempt == 0) {
        firstOutcome_ = st;
        cv_.notify_all();
      }
      callerLogs = attempt == 0 && callerWaiting_;
    }
    // Not to be waited out: the text says what to change.
    if (!st && st.error().kind() == ErrorKind::kRefused) {
      if (callerLogs) return;  // the caller ends the process
      platform::fatal(platform::escapeControl(st.error().text()));
    }
    if (st) {
      if (!callerLogs) platform::logf("Connected to Zabbix API v{}", platform::escapeControl(conn_.ZBXVersion()));
      if (connected_) connected_();
      return;
    }
    auto f = episode_.failed();
    if (!callerLogs && f.say == platform::FailureEpisode::Say::kFirst) {
      platform::logLine(platform::escapeControl(st.error().text()));
    } else if (f.say == platform::FailureEpisode::Say::kSummary) {
      platform::logf("The Zabbix API is still unreachable ({} attempts in {}): {}", f.failures,
                     platform::shortDuration(f.since), platform::escapeControl(st.error().text()));
    }
    const auto delay = platform::RetryTimer::delay(attempt, kFirstRetry, kRetryCeiling);
    platform::UniqueLock lock(mu_);
    const auto due = std::chrono::steady_clock::now() + delay;
    while (!stopping_ && std::chrono::steady_clock::now() < due) lock.waitUntil(cv_, due);
    if (stopping_) return;
  }
}

}  // namespace relvane
