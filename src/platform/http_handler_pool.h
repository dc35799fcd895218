// Worker threads for the HTTP server's handlers, made on demand and at most
// `maxThreads` at once; further jobs wait their turn in order. A worker
// ends when no job is left, so idle clients cost no thread. Threads that
// cannot be made now are tried again at the next job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "platform/mutex.h"

namespace relvane::platform {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t maxThreads);
  ~HandlerPool();  // waits for every worker
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues job; a worker runs it, and destroys it before it takes the next.
  void run(std::function<void()> job) EXCLUDES(mu_);
  // Blocks until no worker is left.
  void awaitIdle() EXCLUDES(mu_);

  std::size_t maxThreads() const { return maxThreads_; }
  // Workers right now.
  std::size_t threads() EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  const std::size_t maxThreads_;
  Mutex mu_;  // the HTTP worker lock
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::size_t workers_ GUARDED_BY(mu_) = 0;
};

}  // namespace relvane::platform
