// relvaneHeartbeatNotification every SNMP.HeartbeatInterval, with the
// daemon's figures of that moment. It is sent at once even in queue mode:
// it is about no trigger and must not take a problem's window. A failed
// send is logged and the next tick tries again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/ticker.h"
#include "relvane/serve/status_subtree.h"
#include "relvane/traps/traps.h"

namespace relvane {

class Heartbeat {
 public:
  using Figures = std::function<StatusFigures()>;
  using Send = std::function<Status(const Traps::Heartbeat&)>;

  // Ticks every interval (above zero) on a thread of its own.
  Heartbeat(std::chrono::nanoseconds interval, Figures figures, Send send,
            platform::Clock& clock = platform::steadyClock());
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Nothing when SNMP.HeartbeatInterval is zero; else one that sends
  // through the traps' handleTrap, numbered like any notification.
  static std::unique_ptr<Heartbeat> start(std::chrono::nanoseconds interval, Figures figures, Traps& traps);

 private:
  void beat();

  Figures figures_;
  Send send_;
  platform::Ticker ticker_;  // last: its thread uses the members above
};

}  // namespace relvane
