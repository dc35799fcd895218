#include "platform/http_handler_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace relvane::platform {

HandlerPool::HandlerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

HandlerPool::~HandlerPool() { awaitIdle(); }

void HandlerPool::run(std::function<void()> job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  if (workers_ >= maxThreads_) return;  // a running worker takes it
  ++workers_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now; a running worker, if any, takes the job,
    // else the next run() tries again.
    --workers_;
  }
}

// Runs queued jobs until none is left; touches nothing of the pool after it
// counted itself out.
void HandlerPool::work() {
  UniqueLock lock(mu_);
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one runs
    lock.lock();
  }
  --workers_;
  idle_.notify_all();
}

void HandlerPool::awaitIdle() {
  UniqueLock lock(mu_);
  while (workers_ != 0) lock.wait(idle_);
}

std::size_t HandlerPool::threads() {
  MutexLock lock(mu_);
  return workers_;
}

}  // namespace relvane::platform
