#include "relvane/values/answer_deadline.h"

#include <algorithm>
#include <thread>

#include "platform/signals.h"

namespace relvane {

using Clock = std::chrono::steady_clock;

AnswerDeadline::AnswerDeadline(std::chrono::nanoseconds deadline, std::size_t maxInFlight)
    : deadline_(deadline), maxInFlight_(maxInFlight) {}

AnswerDeadline::~AnswerDeadline() {
  platform::UniqueLock lock(mu_);
  while (running_ > 0) lock.wait(cv_);
}

std::size_t AnswerDeadline::inFlight() const {
  platform::MutexLock lock(mu_);
  return running_;
}

Clock::time_point AnswerDeadline::deadlineOfLocked(const std::string& transactionKey, Clock::time_point now) {
  if (transactionKey.empty()) return now + deadline_;
  auto [it, added] = firstSeen_.try_emplace(transactionKey, now);
  if (added) {
    seenOrder_.push_back(transactionKey);
    if (seenOrder_.size() > kRememberedRequests) {
      firstSeen_.erase(seenOrder_.front());
      seenOrder_.pop_front();
    }
  }
  return it->second + deadline_;
}

bool AnswerDeadline::overdueLocked(Clock::time_point now) const {
  for (const auto& [key, flight] : flights_) {
    if (now - flight->started >= deadline_) return true;
  }
  return false;
}

Error AnswerDeadline::lateError() const {
  return Error(fmt::format("no answer within the answer deadline of {}s",
                           std::chrono::duration_cast<std::chrono::duration<double>>(deadline_).count()),
               ErrorKind::kTimeout);
}

AnswerDeadline::Outcome AnswerDeadline::start(const std::string& transactionKey, const std::string& key,
                                              const std::type_info& type,
                                              std::function<std::shared_ptr<const void>()> work) {
  platform::UniqueLock lock(mu_);
  const auto now = Clock::now();
  auto due = deadlineOfLocked(transactionKey, now);
  if (overdueLocked(now)) due = std::min(due, now + deadline_ / 8);
  std::shared_ptr<Flight> flight;
  if (auto it = flights_.find(key); it != flights_.end() && *it->second->type == type) {
    flight = it->second;  // the call in flight answers this one too
  } else {
    if (running_ >= maxInFlight_)
      return {nullptr, Error(fmt::format("{} Zabbix calls in flight already", running_), ErrorKind::kTimeout)};
    flight = std::make_shared<Flight>();
    flight->type = &type;
    flight->started = now;
    flights_[key] = flight;
    ++running_;
    std::thread([this, key, flight, work = std::move(work)] {
      platform::blockSignalsInThisThread();
      auto result = work();
      platform::MutexLock done(mu_);
      flight->result = std::move(result);
      flight->done = true;
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  while (!flight->done && Clock::now() < due) lock.waitUntil(cv_, due);
  if (!flight->done) return {nullptr, lateError()};
  return {flight->result, {}};
}

}  // namespace relvane
