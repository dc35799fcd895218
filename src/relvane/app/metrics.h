// relvane's own figures in the Prometheus text exposition format, served on
// "/metrics" when InternalStatus.Enabled is true. Three observers, one per
// concern (Zabbix calls, AgentX, notifications), only record what happens
// into one store (metric_events.h), rebuilds through timeRebuild; the
// families are rows of one table (metric_families.*) that say where each
// reads its samples: the store, or figures that live elsewhere (cache
// statistics, table sizes, registered subtrees, process figures), read when
// a scrape asks for them, never copied. The status page and the status
// subtree read the same store through health().
// Every member is thread-safe; one instance lives as long as the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agentx/observer.h"
#include "platform/error.h"
#include "relvane/app/metric_events.h"
#include "relvane/traps/trap_observer.h"
#include "zabbix/call_observer.h"

namespace relvane {

// What a scrape reads from the daemon's state.
struct ScrapeFigures {
  std::uint64_t queryCacheHits = 0, queryCacheMisses = 0, queryCacheEntries = 0;
  std::uint64_t transactionCacheHits = 0, transactionCacheMisses = 0, transactionCacheEntries = 0;
  std::int64_t mappingTableEntries = 0;
  std::int64_t mappingTableBuildTime = 0;  // seconds since 1970; 0 before the first build
  std::size_t hostgroupTableEntries = 0;
  std::size_t subtrees = 0;            // AgentX sessions the daemon serves
  std::size_t registeredSubtrees = 0;  // of those, registered right now
  std::chrono::system_clock::time_point startTime;
};

// The latest events and the counts a person checks first, as the status
// page and the status subtree read them from the store. Zero time points:
// never.
struct HealthFigures {
  using Call = MetricEvents::Call;
  using Rebuild = MetricEvents::Rebuild;
  Call lastCall;         // the last Zabbix call
  Call lastFailedCall;   // the last one that did not give a result
  Call lastOkCall;       // the last one that did
  Rebuild base, problem;
  std::uint64_t connectionLosses = 0, reconnects = 0;
  std::chrono::system_clock::time_point lastLoss, lastReconnect;
  // Sessions the master agent ended while the connection stood, and their
  // reopening.
  std::uint64_t sessionCloses = 0;
  std::chrono::system_clock::time_point lastClose, lastReopen;
  std::string lastCloseReason;
  // The last failed attempt to connect to the master agent again.
  std::chrono::system_clock::time_point lastConnectFailure;
  std::string lastConnectError;
  std::uint64_t notificationsSent = 0, notificationsFailed = 0, notificationsQueued = 0, notificationsDropped = 0;

  static HealthFigures of(const MetricEvents& e);
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  zabbix::CallObserver& zabbixCalls() { return zabbix_; }
  agentx::ClientObserver& agentx() { return agentx_; }
  TrapObserver& traps() { return traps_; }

  // Runs one rebuild, counting it (and its failure) and timing it.
  Status timeRebuild(RebuildKind kind, const std::function<Status()>& build);

  HealthFigures health() const { return HealthFigures::of(store_.snapshot()); }

  // The exposition text: the recorded events plus the figures read now.
  std::string render(const ScrapeFigures& figures) const;

  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  class ZabbixCalls final : public zabbix::CallObserver {
   public:
    explicit ZabbixCalls(MetricStore& s) : store_(s) {}
    void callDone(std::string_view method, zabbix::CallOutcome outcome, std::chrono::nanoseconds latency,
                  std::size_t answerBytes) override;
    void relogin() override;

   private:
    MetricStore& store_;
  };
  class AgentX final : public agentx::ClientObserver {
   public:
    explicit AgentX(MetricStore& s) : store_(s) {}
    void requestReceived(agentx::pdu::Type type) override;
    void requestAnswered(agentx::pdu::Type type, std::chrono::nanoseconds handlerTime) override;
    void requestDropped(agentx::ServingRoles::Drop why) override;
    void connectionLost() override;
    void reconnected() override;
    void sessionClosed(std::string_view reason) override;
    void connectFailed(std::string_view error) override;
    void sessionReopened() override;

   private:
    MetricStore& store_;
  };
  class Notifications final : public TrapObserver {
   public:
    explicit Notifications(MetricStore& s) : store_(s) {}
    void trapRequest(int status) override;
    void notificationPrepared(bool problem) override;
    void notificationSent() override;
    void notificationFailed(NotifyFailure why) override;
    void notificationQueued() override;
    void notificationsDropped(std::size_t n) override;

   private:
    MetricStore& store_;
  };

  MetricStore store_;
  ZabbixCalls zabbix_{store_};
  AgentX agentx_{store_};
  Notifications traps_{store_};
};

}  // namespace relvane
