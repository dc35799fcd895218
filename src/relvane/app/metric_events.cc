/*
 * Bucket counting, the starting series and the derived totals of the event store; nothing here
 * locks, so a shared instance must be reached through MetricStore.
 */
#include "relvane/app/metric_events.h"

#include <algorithm>

namespace relvane {

void LatencyHistogram::observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  // The first bound not below s, so a value equal to a bound belongs to it: with kZabbixBuckets 1
  // s gives index 7, and 40 s gives 12, the extra slot.
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), s) - bounds.begin();
  ++counts[static_cast<std::size_t>(bucket)];
  ++count;
  sum += s;
}

MetricEvents::MetricEvents() {
  for (const char* m : {"apiinfo.version", "user.login", "hostgroup.get", "trigger.get"}) (void)method(m);
  for (auto t : {agentx::pdu::TypeGet, agentx::pdu::TypeGetNext}) {
    requests[t] = 0;
    handlerTimes.emplace(t, LatencyHistogram(kHandlerBuckets));
  }
  for (int code : {200, 400, 404, 503}) trapRequests[code] = 0;
}

MetricEvents::Method& MetricEvents::method(std::string_view name) {
  auto it = methods.find(name);
  // The key string is built only on a miss; std::less<> lets find() compare the view.
  if (it == methods.end()) it = methods.emplace(std::string(name), Method{}).first;
  return it->second;
}

std::uint64_t MetricEvents::sessionCloses() const {
  std::uint64_t n = 0;
  for (const auto& [reason, count] : closes) n += count;
  return n;
}

std::uint64_t MetricEvents::notificationsFailed() const {
  std::uint64_t n = 0;
  for (auto f : {NotifyFailure::kNoSession, NotifyFailure::kTimeout, NotifyFailure::kRefused, NotifyFailure::kError})
    n += failed[static_cast<std::size_t>(f)];
  return n;
}

}  // namespace relvane
