// A structure published whole: writers install a complete new version,
// readers take the current one and keep it as long as they need; nothing is
// changed in place. The slot's own lock is held only to copy or swap the
// pointer, never while a version is built or read, and a replaced version is
// handed back so that it can be freed outside any lock.
//
// (std::atomic<std::shared_ptr> of GCC 12 unlocks relaxed after a load,
// which ThreadSanitizer rightly reports as a race with the next store.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace relvane {

template <typename T>
class Published {
 public:
  using Ref = std::shared_ptr<const T>;

  Published() = default;
  explicit Published(Ref initial) : ref_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  Ref load() const {
    std::lock_guard lock(mu_);
    return ref_;
  }

  // Installs next and returns the version it replaced.
  [[nodiscard]] Ref exchange(Ref next) {
    std::lock_guard lock(mu_);
    return std::exchange(ref_, std::move(next));
  }

 private:
  mutable std::mutex mu_;
  Ref ref_;
};

}  // namespace relvane
