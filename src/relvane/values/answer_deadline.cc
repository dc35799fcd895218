#include "relvane/values/answer_deadline.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace relvane {

using Clock = std::chrono::steady_clock;

AnswerDeadline::AnswerDeadline(std::chrono::nanoseconds deadline, std::size_t maxInFlight,
                               std::chrono::nanoseconds idleLinger)
    : deadline_(deadline), maxInFlight_(maxInFlight), idleLinger_(idleLinger) {}

AnswerDeadline::~AnswerDeadline() {
  std::vector<std::thread> threads;
  {
    platform::UniqueLock lock(mu_);
    while (running_ > 0) lock.wait(cv_);
    stopping_ = true;
    threads.swap(threads_);
  }
  workCv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t AnswerDeadline::workers() const {
  platform::MutexLock lock(mu_);
  return threads_.size();
}

bool AnswerDeadline::dispatchLocked(Task task) {
  // A new worker only when every idle one has a task waiting for it; at the
  // bound the task waits for a worker that is finishing its call.
  if (idle_ <= tasks_.size() && threads_.size() < maxInFlight_) {
    try {
      threads_.emplace_back([this] { workerLoop(); });
      ++idle_;
    } catch (const std::system_error&) {
      // No thread to spare: the workers there are take it in turn.
    }
  }
  if (threads_.empty()) return false;
  tasks_.push_back(std::move(task));
  workCv_.notify_one();
  return true;
}

void AnswerDeadline::workerLoop() {
  platform::blockSignalsInThisThread();
  platform::UniqueLock lock(mu_);
  while (true) {
    auto until = Clock::now() + idleLinger_;
    while (tasks_.empty() && !stopping_ && Clock::now() < until) lock.waitUntil(workCv_, until);
    if (tasks_.empty()) {
      if (stopping_) return;  // the destructor joins it
      // Idle too long: leave. Detached, nothing joins it; it touches
      // nothing of this after the lock is let go on return.
      const auto me = std::this_thread::get_id();
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() != me) continue;
        it->detach();
        threads_.erase(it);
        break;
      }
      --idle_;
      return;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    auto result = task.work();
    task.work = nullptr;  // what the call held goes before its waiters wake
    lock.lock();
    // Idle again before the waiters learn of it, so that the next call
    // takes this worker rather than starting one.
    ++idle_;
    task.flight->result = std::move(result);
    task.flight->done = true;
    if (auto it = flights_.find(task.key); it != flights_.end() && it->second == task.flight) flights_.erase(it);
    --running_;
    cv_.notify_all();
  }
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

std::shared_ptr<AnswerDeadline::Flight> AnswerDeadline::joinableLocked(const std::string& key,
                                                                       const std::type_info& type) const {
  auto it = flights_.find(key);
  return it != flights_.end() && *it->second->type == type ? it->second : nullptr;
}

AnswerDeadline::Ticket AnswerDeadline::launch(const std::string& transactionKey, const std::string& key,
                                              const std::type_info& type,
                                              std::function<std::shared_ptr<const void>()> work) {
  platform::UniqueLock lock(mu_);
  const auto now = Clock::now();
  Ticket ticket;
  if (deadline_.count() <= 0) {
    ticket.forever = true;
  } else {
    ticket.due = deadlineOfLocked(transactionKey, now);
    if (overdueLocked(now)) ticket.due = std::min(ticket.due, now + deadline_ / 8);
    ticket.allowed = ticket.due - now;
  }
  // At the bound a call waits for one of those in flight to end, within
  // its own deadline: a burst of requests to a Zabbix that answers is
  // served, while a hung one still never has more calls than the bound.
  while (running_ >= maxInFlight_ && !joinableLocked(key, type)) {
    if (ticket.forever) {
      lock.wait(cv_);
      continue;
    }
    if (Clock::now() >= ticket.due) break;
    lock.waitUntil(cv_, ticket.due);
  }
  if (auto joined = joinableLocked(key, type)) {
    ticket.flight = std::move(joined);  // the call in flight answers this one too
    return ticket;
  }
  if (running_ >= maxInFlight_) {
    ticket.error = Error(fmt::format("{} Zabbix calls in flight already", running_), ErrorKind::kTimeout);
    return ticket;
  }
  auto flight = std::make_shared<Flight>();
  flight->type = &type;
  flight->started = Clock::now();
  bool dispatched = dispatchLocked(Task{key, flight, std::move(work)});
  if (!dispatched) {
    ticket.error = Error("no thread free for the Zabbix call", ErrorKind::kTimeout);
    return ticket;
  }
  flights_[key] = flight;
  ++running_;
  ticket.flight = std::move(flight);
  return ticket;
}

AnswerDeadline::Outcome AnswerDeadline::wait(const Ticket& ticket) {
  if (!ticket.flight) return {nullptr, ticket.error};
  platform::UniqueLock lock(mu_);
  const auto& flight = ticket.flight;
  if (ticket.forever) {
    while (!flight->done) lock.wait(cv_);
  } else {
    while (!flight->done && Clock::now() < ticket.due) lock.waitUntil(cv_, ticket.due);
  }
  if (!flight->done) return {nullptr, lateError(), true};
  return {flight->result, {}};
}

}  // namespace relvane
