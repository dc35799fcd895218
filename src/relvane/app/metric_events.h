// The events the daemon counts, in one store that "/metrics", the status
// page and the status subtree all read: counts by label, the latency
// histograms and the latest event of each kind. The observers of
// metrics.h only record into it; what a reader sees is a copy taken under
// the store's lock (a leaf), so a scrape never holds it while formatting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "agentx/pdu/type.h"
#include "agentx/serving_roles.h"
#include "platform/mutex.h"
#include "relvane/traps/trap_observer.h"
#include "zabbix/call_observer.h"

namespace relvane {

enum class RebuildKind { kBase, kProblem };

// Cumulative buckets over fixed upper bounds (the last bucket is +Inf).
struct LatencyHistogram {
  std::span<const double> bounds;
  std::vector<std::uint64_t> counts;  // per bucket, not cumulative; bounds.size() + 1
  std::uint64_t count = 0;
  double sum = 0;  // seconds

  explicit LatencyHistogram(std::span<const double> b = {}) : bounds(b), counts(b.size() + 1) {}
  void observe(std::chrono::nanoseconds d);
};

// A Zabbix call takes milliseconds to seconds (ZabbixAPI.Timeout, 10 s by
// default); an AgentX answer from a cache takes microseconds, one that
// waits for Zabbix as long as that call.
inline constexpr double kZabbixBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
inline constexpr double kHandlerBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                             0.05,   0.1,     0.25,   0.5,   1,      2.5,   5};

inline constexpr std::size_t kCallOutcomes = 4;   // zabbix::CallOutcome
inline constexpr std::size_t kDropReasons = 3;    // agentx::ServingRoles::Drop
inline constexpr std::size_t kNotifyFailures = 5; // NotifyFailure

// Everything recorded, as one value. Zero time points: never.
struct MetricEvents {
  struct Call {
    std::string method;  // empty: no call yet
    zabbix::CallOutcome outcome = zabbix::CallOutcome::kOk;
    std::chrono::system_clock::time_point at;
  };
  struct Method {
    std::array<std::uint64_t, kCallOutcomes> outcomes{};
    LatencyHistogram latency{kZabbixBuckets};
  };
  struct Rebuild {
    std::uint64_t runs = 0, failures = 0;
    bool ok = false;     // of the last run
    std::string error;   // the last run's error text
    std::chrono::system_clock::time_point startedAt;  // of the last run
    std::chrono::nanoseconds took{};
  };

  // Zabbix API.
  std::map<std::string, Method, std::less<>> methods;
  std::uint64_t relogins = 0;
  std::size_t lastAnswerBytes = 0;
  Call lastCall, lastFailedCall, lastOkCall;

  // AgentX.
  std::map<agentx::pdu::Type, std::uint64_t> requests;
  std::map<agentx::pdu::Type, LatencyHistogram> handlerTimes;
  std::array<std::uint64_t, kDropReasons> dropped{};
  std::uint64_t connectionLosses = 0, reconnects = 0;
  std::chrono::system_clock::time_point lastLoss, lastReconnect;
  std::map<std::string, std::uint64_t> closes;  // by reason as the client says it
  std::chrono::system_clock::time_point lastClose, lastReopen;
  std::string lastCloseReason;
  std::chrono::system_clock::time_point lastConnectFailure;
  std::string lastConnectError;

  // Traps.
  std::map<int, std::uint64_t> trapRequests;  // by HTTP status
  std::uint64_t preparedOIDSuffix = 0, preparedProblem = 0;
  std::uint64_t sent = 0, queued = 0, queueDropped = 0;
  std::array<std::uint64_t, kNotifyFailures> failed{};

  // Rebuilds.
  Rebuild base, problem;

  // The series a dashboard reads from the first scrape on, at zero.
  MetricEvents();

  Method& method(std::string_view name);
  Rebuild& rebuild(RebuildKind k) { return k == RebuildKind::kBase ? base : problem; }
  std::uint64_t sessionCloses() const;
  // Failures of delivery (a full hand-off is counted as failed too, but not here).
  std::uint64_t notificationsFailed() const;
};

// The store: one lock, held only to change or copy the events.
class MetricStore {
 public:
  template <typename F>
  void record(F&& change) {
    platform::MutexLock lock(mu_);
    change(events_);
  }
  MetricEvents snapshot() const {
    platform::MutexLock lock(mu_);
    return events_;
  }

 private:
  mutable platform::Mutex mu_;
  MetricEvents events_ GUARDED_BY(mu_);
};

}  // namespace relvane
