// What the trap side tells about its work, for whoever keeps figures (the
// daemon's /metrics). Called on the request and sending threads: an
// implementation must be cheap and thread-safe.
#pragma once

#include <cstddef>

namespace relvane {

// Why a notification did not reach the master agent.
// kQueueFull: the timed queue's hand-off was full, the notification dropped.
enum class NotifyFailure { kNoSession, kTimeout, kRefused, kError, kQueueFull };

class TrapObserver {
 public:
  virtual ~TrapObserver() = default;
  // A "/trap" request and the status it was answered with.
  virtual void trapRequest(int status) = 0;
  // A notification prepared (problem or OID-suffix kind).
  virtual void notificationPrepared(bool problem) = 0;
  // Its outcome.
  virtual void notificationSent() = 0;
  virtual void notificationFailed(NotifyFailure why) = 0;
  // In timed mode: one put in the queue; n held ones that lost their window.
  virtual void notificationQueued() = 0;
  virtual void notificationsDropped(std::size_t n) = 0;
};

}  // namespace relvane
