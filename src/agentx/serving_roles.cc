#include "agentx/serving_roles.h"

#include <algorithm>

namespace relvane::agentx {

ServingRoles::ServingRoles(Hooks hooks, std::chrono::nanoseconds takeoverAfter, std::size_t maxQueued,
                           std::size_t maxThreads, std::size_t maxPerSession)
    : hooks_(std::move(hooks)),
      takeoverAfter_(takeoverAfter),
      maxQueued_(maxQueued),
      maxThreads_(std::max<std::size_t>(maxThreads, 2)),
      maxPerSession_(std::max<std::size_t>(maxPerSession, 1)) {}

ServingRoles::~ServingRoles() { Stop(); }

void ServingRoles::Start() {
  platform::MutexLock lock(mu_);
  if (!threads_.empty() || stopping_) return;
  spawnLocked(true);
  spawnLocked(true);
}

void ServingRoles::spawnLocked(bool first) {
  if (stopping_ || threads_.size() >= maxThreads_) return;
  ++idle_;  // counts as idle until it runs, so no second spawn for one need
  threads_.emplace_back([this, first] { run(first); });
}

std::size_t ServingRoles::threads() const {
  platform::MutexLock lock(mu_);
  return threads_.size();
}

void ServingRoles::Stop() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::deque<Incoming> left;
  {
    platform::MutexLock lock(mu_);
    left.swap(queue_);
  }
}

void ServingRoles::DropQueued() {
  std::deque<Incoming> dropped;
  {
    platform::MutexLock lock(mu_);
    dropped.swap(queue_);
    queueFullReported_ = false;
  }
  if (hooks_.dropped) {
    for (const auto& in : dropped) hooks_.dropped(in, Drop::kConnectionLost, true);
  }
}

namespace {

bool sameSession(const RequestKey& a, const RequestKey& b) {
  return a.SessionID == b.SessionID && a.Generation == b.Generation;
}

}  // namespace

bool ServingRoles::sessionFull(const RequestKey& key) const {
  std::size_t inHand = 0;
  for (const Busy& b : busy_) {
    if (sameSession(b.key, key) && ++inHand >= maxPerSession_) return true;
  }
  return false;
}

bool ServingRoles::isResend(const RequestKey& key) const {
  for (const Busy& b : busy_) {
    if (b.key == key) return true;
  }
  for (const Incoming& in : queue_) {
    if (in.key() == key) return true;
  }
  for (std::size_t i = 0; i < recentCount_; ++i) {
    if (recent_[i] == key) return true;
  }
  return false;
}

void ServingRoles::handleLocked(Incoming item) {
  const RequestKey key = item.key();
  busy_.push_back(Busy{key});
  mu_.unlock();
  hooks_.handle(std::move(item));
  mu_.lock();
  auto it = std::find_if(busy_.begin(), busy_.end(), [&](const Busy& b) { return b.key == key; });
  if (it != busy_.end()) busy_.erase(it);
  recent_[recentNext_] = key;
  recentNext_ = (recentNext_ + 1) % recent_.size();
  recentCount_ = std::min(recentCount_ + 1, recent_.size());
}

void ServingRoles::run(bool first) {
  if (hooks_.threadStart) hooks_.threadStart();
  platform::UniqueLock lock(mu_);
  --idle_;
  // A first thread reads at once; so does one that has just answered.
  bool justAnswered = first;
  // The inline answer this thread saw running when it went to wait: still
  // the same one after a whole wait means it has taken takeoverAfter at
  // least. Counting answers instead of reading a clock keeps the clock off
  // the path of every request.
  std::uint64_t vacancySeen = ~std::uint64_t{0};
  while (!stopping_) {
    // Queued requests of a session with room come first; the first such
    // is that session's oldest.
    auto next = queue_.begin();
    while (next != queue_.end() && sessionFull(next->key())) ++next;
    if (next != queue_.end()) {
      Incoming item = std::move(*next);
      queue_.erase(next);
      if (queue_.empty()) queueFullReported_ = false;
      handleLocked(std::move(item));
      justAnswered = true;
      continue;
    }
    // The reading, when nobody holds it: at once after an answer; from a
    // thread still answering only after takeoverAfter.
    if (!reading_ && (justAnswered || vacancySeen == inlineStarts_)) {
      reading_ = true;
      readLoop();
      justAnswered = true;
      continue;
    }
    justAnswered = false;
    ++idle_;
    if (!reading_) {
      vacancySeen = inlineStarts_;
      lock.waitUntil(cv_, std::chrono::steady_clock::now() + takeoverAfter_);
      --idle_;
      continue;
    }
    vacancySeen = ~std::uint64_t{0};
    if (armed_) {
      std::uint64_t seen = inlineStarts_;
      lock.waitUntil(cv_, std::chrono::steady_clock::now() + takeoverAfter_);
      if (reading_ && inlineStarts_ == seen) armed_ = false;
    } else {
      ++sleepers_;
      lock.wait(cv_);
      --sleepers_;
    }
    --idle_;
  }
}

void ServingRoles::readLoop() {
  while (true) {
    mu_.unlock();
    std::optional<Incoming> in = hooks_.read();
    mu_.lock();
    if (!in) {
      reading_ = false;
      stopping_ = true;
      cv_.notify_all();
      return;
    }
    const RequestKey key = in->key();
    Drop drop = Drop::kResent;
    if (!isResend(key)) {
      bool mustQueue = sessionFull(key) || std::any_of(queue_.begin(), queue_.end(), [&](const Incoming& q) {
                         return sameSession(q.key(), key);
                       });
      if (!mustQueue && idle_ == 0) {
        // Nobody would be left to take over the reading.
        if (threads_.size() < maxThreads_) {
          spawnLocked();
        } else {
          mustQueue = true;
        }
      }
      if (!mustQueue) {
        // Answered here; the reading is free meanwhile.
        reading_ = false;
        ++inlineStarts_;
        if (!armed_) {
          armed_ = true;
          if (sleepers_ > 0) cv_.notify_all();
        }
        handleLocked(std::move(*in));
        return;
      }
      if (queue_.size() < maxQueued_) {
        queue_.push_back(std::move(*in));
        continue;
      }
      drop = Drop::kQueueFull;
    }
    // Every drop is told; a full queue is announced once until it drained.
    bool announce = drop != Drop::kQueueFull || !queueFullReported_;
    if (drop == Drop::kQueueFull) queueFullReported_ = true;
    mu_.unlock();
    if (hooks_.dropped) hooks_.dropped(*in, drop, announce);
    mu_.lock();
  }
}

}  // namespace relvane::agentx
