// The value handlers' Zabbix calls, bounded by the answer deadline
// (AgentX.AnswerDeadline). snmpd gives a subagent about 6 s on its defaults,
// then answers genErr and drops the connection with every registration; a
// Zabbix that hangs must not cost that. A call runs on a worker of its own
// and the handler waits for it until its request's deadline; past it the
// handler answers an error (the manager sees genErr in time) while the call
// goes on and fills the query cache when it returns.
//
// A request's deadline counts from the first time its transaction key is
// seen, so every varbind of one GetBulk shares one deadline. A handler that
// finds a call in flight for its key waits on that one rather than starting
// another; at most kMaxInFlight calls run at once, and beyond them a request
// waits for one to end, failing at its deadline when none does: a hung
// Zabbix never piles up calls. While a call is
// overdue (older than the deadline: Zabbix hangs), a new one is waited for
// an eighth of the deadline only, so requests that queue behind one
// another in a session are not each given the whole deadline.
//
// The workers are started as calls need them, never more than maxInFlight
// threads: a call is taken by an idle worker when there is one, and a
// worker idle for kIdleLinger ends, so a burst leaves no threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"

namespace relvane {

class AnswerDeadline {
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
    bool late = false;  // the deadline passed first
  };
  // A started (or joined) call and how long to wait for it; no flight when
  // it could not start.
  struct Ticket {
    std::shared_ptr<Flight> flight;
    std::chrono::steady_clock::time_point due;
    std::chrono::nanoseconds allowed{};  // due less the time it was given
    bool forever = false;
    Error error;
  };
 public:
  static constexpr std::size_t kMaxInFlight = 32;
  // Transaction keys remembered with the time first seen.
  static constexpr std::size_t kRememberedRequests = 256;
  // How long a worker with nothing to do waits for a call before it ends.
  static constexpr std::chrono::seconds kIdleLinger{5};

  // A deadline of zero or less waits for every call as long as it lasts.
  explicit AnswerDeadline(std::chrono::nanoseconds deadline, std::size_t maxInFlight = kMaxInFlight,
                          std::chrono::nanoseconds idleLinger = kIdleLinger);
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
    return begin<T>(transactionKey, key, std::move(work)).get();
  }

  // A call started and not waited for yet, so that a caller can have two
  // run side by side; get() waits until the deadline the call was given.
  template <typename T>
  class Pending {
   public:
    Result<T> get() {
      auto ran = owner_->wait(ticket_);
      late_ = ran.late;
      if (!ran.result) return fail(std::move(ran.error));
      return *std::static_pointer_cast<const Result<T>>(ran.result);
    }
    // get() gave up at the deadline (the call goes on), rather than the
    // call failing or not starting.
    bool late() const { return late_; }
    // How long get() waits from the start: the deadline, or an eighth of it
    // while another call is overdue.
    std::chrono::nanoseconds allowed() const { return ticket_.allowed; }

   private:
    friend class AnswerDeadline;
    AnswerDeadline* owner_;
    Ticket ticket_;
    bool late_ = false;
    Pending(AnswerDeadline* owner, Ticket t) : owner_(owner), ticket_(std::move(t)) {}
  };
  // call's start: the same joining, bound and deadline (none with a deadline
  // of zero or less), the waiting left to get().
  template <typename T>
  Pending<T> begin(const std::string& transactionKey, const std::string& key, std::function<Result<T>()> work) {
    return Pending<T>(this, launch(transactionKey, key, typeid(T), [work = std::move(work)]() -> std::shared_ptr<const void> {
                        return std::make_shared<const Result<T>>(work());
                      }));
  }

  // Calls running now.
  std::size_t inFlight() const EXCLUDES(mu_);
  // Worker threads there now (never more than maxInFlight).
  std::size_t workers() const EXCLUDES(mu_);

 private:
  Ticket launch(const std::string& transactionKey, const std::string& key, const std::type_info& type,
                std::function<std::shared_ptr<const void>()> work) EXCLUDES(mu_);
  Outcome wait(const Ticket& ticket) EXCLUDES(mu_);
  // A call waiting for a worker.
  struct Task {
    std::string key;
    std::shared_ptr<Flight> flight;
    std::function<std::shared_ptr<const void>()> work;
  };
  // Hands a task to an idle worker, starting one when none is idle; false
  // when there is no worker and none could be started.
  bool dispatchLocked(Task task) REQUIRES(mu_);
  void workerLoop() EXCLUDES(mu_);
  std::chrono::steady_clock::time_point deadlineOfLocked(const std::string& transactionKey,
                                                         std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  Error lateError() const;
  bool overdueLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  // The call in flight for key that answers a call of type, if any.
  std::shared_ptr<Flight> joinableLocked(const std::string& key, const std::type_info& type) const REQUIRES(mu_);

  const std::chrono::nanoseconds deadline_;
  const std::size_t maxInFlight_;
  const std::chrono::nanoseconds idleLinger_;
  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> firstSeen_ GUARDED_BY(mu_);
  std::deque<std::string> seenOrder_ GUARDED_BY(mu_);
  // The workers: tasks wait in tasks_ for one of them.
  std::condition_variable workCv_;
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace relvane
