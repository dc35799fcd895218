// The value handlers' Zabbix calls, bounded by the answer deadline
// (AgentX.AnswerDeadline). snmpd gives a subagent about 6 s on its defaults,
// then answers genErr and drops the connection with every registration; a
// Zabbix that hangs must not cost that. A call runs on a thread of its own
// and the handler waits for it until its request's deadline; past it the
// handler answers an error (the manager sees genErr in time) while the call
// goes on and fills the query cache when it returns.
//
// A request's deadline counts from the first time its transaction key is
// seen, so every varbind of one GetBulk shares one deadline. A handler that
// finds a call in flight for its key waits on that one rather than starting
// another; at most kMaxInFlight calls run at once, and beyond them a request
// fails at once: a hung Zabbix never piles up calls. While a call is
// overdue (older than the deadline: Zabbix hangs), a new one is waited for
// an eighth of the deadline only, so requests that queue behind one
// another in a session are not each given the whole deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "platform/error.h"
#include "platform/mutex.h"

namespace relvane {

class AnswerDeadline {
 public:
  static constexpr std::size_t kMaxInFlight = 32;
  // Transaction keys remembered with the time first seen.
  static constexpr std::size_t kRememberedRequests = 256;

  // A deadline of zero or less waits for every call as long as it lasts.
  explicit AnswerDeadline(std::chrono::nanoseconds deadline, std::size_t maxInFlight = kMaxInFlight);
  ~AnswerDeadline();  // waits for the calls in flight
  AnswerDeadline(const AnswerDeadline&) = delete;
  AnswerDeadline& operator=(const AnswerDeadline&) = delete;

  std::chrono::nanoseconds deadline() const { return deadline_; }

  // work's result within the deadline of the request transactionKey (an
  // empty key: a request of its own), or an error of kind kTimeout. key
  // names what work reads ("t<id>", "g<group>"), for joining a call in
  // flight; work must keep what it uses alive itself.
  template <typename T>
  Result<T> call(const std::string& transactionKey, const std::string& key, std::function<Result<T>()> work) {
    if (deadline_.count() <= 0) return work();
    auto ran = start(transactionKey, key, typeid(T), [work = std::move(work)]() -> std::shared_ptr<const void> {
      return std::make_shared<const Result<T>>(work());
    });
    if (!ran.result) return fail(std::move(ran.error));
    return *std::static_pointer_cast<const Result<T>>(ran.result);
  }

  // Calls running now.
  std::size_t inFlight() const EXCLUDES(mu_);

 private:
  struct Flight {
    const std::type_info* type = nullptr;
    std::chrono::steady_clock::time_point started;
    bool done = false;
    std::shared_ptr<const void> result;
  };
  struct Outcome {
    std::shared_ptr<const void> result;
    Error error;
  };
  Outcome start(const std::string& transactionKey, const std::string& key, const std::type_info& type,
                std::function<std::shared_ptr<const void>()> work) EXCLUDES(mu_);
  std::chrono::steady_clock::time_point deadlineOfLocked(const std::string& transactionKey,
                                                         std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  Error lateError() const;
  bool overdueLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  const std::chrono::nanoseconds deadline_;
  const std::size_t maxInFlight_;
  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> firstSeen_ GUARDED_BY(mu_);
  std::deque<std::string> seenOrder_ GUARDED_BY(mu_);
};

}  // namespace relvane
