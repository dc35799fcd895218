// The daemon's process-wide state: one instance, created at start-up and
// living until the process ends. Each concern (rebuilds, handler assignment,
// sessions, traps, HTTP) works on it; tests make their own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentx/client.h"
#include "agentx/session.h"
#include "relvane/config/configuration.h"
#include "relvane/values/handler_context.h"
#include "relvane/tables/hostgroup_table.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/app/metrics.h"
#include "relvane/values/query_cache.h"
#include "relvane/values/transaction_cache.h"
#include "zabbix/conn.h"

namespace relvane {

inline constexpr char kHostgroupsGroup[] = "::hostgroups::";

struct Daemon {
  Configuration conf;
  // Wall clock at process start; elapsed time is "now minus start".
  std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();

  std::unique_ptr<QCache> queryCache;
  std::unique_ptr<TCache> transactionCache;
  std::unique_ptr<zabbix::Connection> conn;
  MappingTable table;
  HostgroupTable hostgroups;
  std::unique_ptr<HandlerContext> handlerContext;
  // The figures of "/metrics"; counting goes on whether or not it is served.
  Metrics metrics;

  // The subtree sessions by name, filled once by startAgentX; readers after
  // start-up hold agentxMutex. Lock order: agentxMutex before the table lock.
  std::mutex agentxMutex;
  std::map<std::string, std::shared_ptr<agentx::Session>> agentxSessions;
  std::vector<std::unique_ptr<agentx::Client>> clients;

  // Creates the caches (initCache) and the handler context; conn may be set
  // later (the handlers reach it through the context's queries).
  void initCache();
  // Routes the handlers' queries to conn.
  void connectZabbix(std::unique_ptr<zabbix::Connection> connection);
};

}  // namespace relvane
