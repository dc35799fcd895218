/*
 * Passes a few of the daemon's figures to a send function on every tick, reading them afresh each
 * time and logging a send that fails.
 */
#include "relvane/app/heartbeat.h"

#include "platform/log.h"

namespace relvane {

Heartbeat::Heartbeat(std::chrono::nanoseconds interval, Figures figures, Send send, platform::Clock& clock)
    : figures_(std::move(figures)), send_(std::move(send)), ticker_(interval, [this] { beat(); }, clock) {}

std::unique_ptr<Heartbeat> Heartbeat::start(std::chrono::nanoseconds interval, Figures figures, Traps& traps) {
  if (interval.count() <= 0) return nullptr;
  // The lambda keeps a reference to traps, so traps must outlive the returned Heartbeat, whose
  // thread goes on calling it.
  return std::make_unique<Heartbeat>(interval, std::move(figures), [&traps](const Traps::Heartbeat& h) {
    return traps.handleTrap(traps.heartbeatExecution(h));
  });
}

void Heartbeat::beat() {
  const StatusFigures f = figures_();
  auto st = send_({f.openProblems, f.zabbixReachable, f.lastZabbixRead});
  if (!st) platform::logf("Error while sending heartbeat: {}", platform::escapeControl(st.error().text()));
}

}  // namespace relvane
