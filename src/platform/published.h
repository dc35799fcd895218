// A shared pointer that writers replace whole and readers copy: readers keep
// the version they took as long as they need, whatever is installed after.
// The slot's own lock is held only to copy or swap the pointer, never while
// a version is built or used, and a replaced version is handed back so that
// it can be freed outside any lock.
//
// (std::atomic<std::shared_ptr> of GCC 12 unlocks relaxed after a load,
// which ThreadSanitizer rightly reports as a race with the next store.)
#pragma once

#include <memory>
#include <utility>

#include "platform/mutex.h"

namespace relvane {

template <typename E>
class SharedSlot {
 public:
  using Ref = std::shared_ptr<E>;

  SharedSlot() = default;
  explicit SharedSlot(Ref initial) : ref_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  Ref load() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return ref_;
  }

  // Installs next and returns the version it replaced.
  [[nodiscard]] Ref exchange(Ref next) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return std::exchange(ref_, std::move(next));
  }

 private:
  mutable platform::Mutex mu_;
  Ref ref_ GUARDED_BY(mu_);
};

// A structure published whole: readers get it const, nothing is changed in
// place; a change is a new version.
template <typename T>
using Published = SharedSlot<const T>;

}  // namespace relvane
