// relvane's own figures in the Prometheus text exposition format, served on
// "/metrics" when InternalStatus.Enabled is true. Events are counted as
// they happen: Zabbix API calls, AgentX requests and notifications through
// the observer interfaces of those parts (they know nothing of Prometheus),
// rebuilds through timeRebuild. Figures that already
// live elsewhere (cache statistics, table sizes, registered subtrees,
// process figures) are read when a scrape asks for them, never copied.
// Every member is thread-safe; one instance lives as long as the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/observer.h"
#include "platform/error.h"
#include "relvane/traps/trap_observer.h"
#include "zabbix/call_observer.h"

namespace relvane {

enum class RebuildKind { kBase, kProblem };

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

// The latest events and the counts a person checks first, for the status
// page (the same events "/metrics" counts). Zero time points: never.
struct HealthFigures {
  struct Call {
    std::string method;  // empty: no call yet
    zabbix::CallOutcome outcome = zabbix::CallOutcome::kOk;
    std::chrono::system_clock::time_point at;
  };
  Call lastCall;         // the last Zabbix call
  Call lastFailedCall;   // the last one that did not give a result
  Call lastOkCall;       // the last one that did
  struct Rebuild {
    std::uint64_t runs = 0, failures = 0;
    bool ok = false;     // of the last run
    std::string error;   // the last run's error text
    std::chrono::system_clock::time_point startedAt;  // of the last run
    std::chrono::nanoseconds took{};
  };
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
};

class Metrics final : public zabbix::CallObserver, public agentx::ClientObserver, public TrapObserver {
 public:
  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // zabbix::CallObserver
  void callDone(std::string_view method, zabbix::CallOutcome outcome, std::chrono::nanoseconds latency,
                std::size_t answerBytes) override;
  void relogin() override;

  // agentx::ClientObserver
  void requestReceived(agentx::pdu::Type type) override;
  void requestAnswered(agentx::pdu::Type type, std::chrono::nanoseconds handlerTime) override;
  void requestDropped(agentx::ServingRoles::Drop why) override;
  void connectionLost() override;
  void reconnected() override;
  void sessionClosed(std::string_view reason) override;
  void connectFailed(std::string_view error) override;
  void sessionReopened() override;

  // TrapObserver
  void trapRequest(int status) override;
  void notificationPrepared(bool problem) override;
  void notificationSent() override;
  void notificationFailed(NotifyFailure why) override;
  void notificationQueued() override;
  void notificationsDropped(std::size_t n) override;

  // Runs one rebuild, counting it (and its failure) and timing it.
  Status timeRebuild(RebuildKind kind, const std::function<Status()>& build);

  HealthFigures health() const;

  // The exposition text: the counted events plus the figures read now.
  std::string render(const ScrapeFigures& figures) const;

  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relvane
