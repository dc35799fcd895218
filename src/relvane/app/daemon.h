// The daemon's process-wide state: one instance, created at start-up and
// living until the process ends. The app layer (start-up, rebuilds, HTTP)
// works on it and hands each part below only what that part uses; tests
// make their own.
#pragma once

#include <chrono>
#include <memory>

#include "platform/failure_episode.h"
#include "relvane/app/metrics.h"
#include "relvane/config/configuration.h"
#include "relvane/serve/session_directory.h"
#include "relvane/serve/status_subtree.h"
#include "relvane/tables/hostgroup_table.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/traps/traps.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/query_cache.h"
#include "relvane/values/transaction_cache.h"
#include "relvane/values/trigger_prefetch.h"
#include "zabbix/api.h"

namespace relvane {

// Milliseconds instead of the 10 s a "/trap" request is answered within
// (Traps::kAnswerDeadline), for tests; anything but a positive number of
// them leaves the 10 s.
inline constexpr const char* kTrapDeadlineVariable = "RELVANE_DEBUG_TRAP_DEADLINE_MS";
std::chrono::nanoseconds trapAnswerDeadline();

struct Daemon {
  Configuration conf;
  // Wall clock at process start; elapsed time is "now minus start".
  std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();

  std::unique_ptr<QCache> queryCache;
  std::unique_ptr<TCache> transactionCache;
  // The Zabbix API: the connection, or a test's double.
  std::unique_ptr<zabbix::ZabbixApi> conn;
  MappingTable table;
  HostgroupTable hostgroups;
  // With prefetch on: the walks' reads ahead, through conn. Made before the
  // context's answer deadline and gone after it, whose calls may use it.
  std::unique_ptr<FetchAhead> fetchAhead;
  std::unique_ptr<HandlerContext> handlerContext;
  // The figures of "/metrics"; counting goes on whether or not it is served.
  Metrics metrics;
  // The failed builds of each part while Zabbix is down: the first logged
  // in full, then a summary every 5 minutes, and one line on recovery.
  platform::FailureEpisode baseBuildFailures, problemBuildFailures;
  // The subtree sessions, filled once by startAgentX.
  SessionDirectory sessions;
  // The notification numbers and log: in StateDirectory, or in memory.
  std::unique_ptr<NotificationLog> notifications;

  // Creates the caches (initCache) and the handler context; conn may be set
  // later (the handlers reach it through the context's queries).
  void initCache();
  // Routes the handlers' queries to the API.
  void connectZabbix(std::unique_ptr<zabbix::ZabbixApi> api);

  // Opens the notification log in StateDirectory. A directory set in the
  // configuration that cannot be used is an error naming it; the default
  // one falls back to a log in memory, numbered from the wall clock, with
  // one line saying so.
  Status openNotificationLog();
  // The status subtree's figures, from memory: the metrics' latest calls
  // and counts, the mapping table, the notification log.
  StatusFigures statusFigures() const;
  // Installs the status subtree's handler in its session, once, after
  // startAgentX; needs notifications.
  void installStatusSubtree();
  // What the traps work with; conn and notifications must be set.
  Traps::Context trapsContext();
  // Handler assignment of the named trigger subtrees, then "::hostgroups::";
  // and of the named trigger subtrees only. Need initCache.
  void assignHandlers(const std::vector<std::string>& names);
  void assignGroupHandlers(const std::vector<std::string>& names);
};

}  // namespace relvane
