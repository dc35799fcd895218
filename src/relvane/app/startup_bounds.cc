#include "relvane/app/startup_bounds.h"

#include "relvane/serve/subtree_sessions.h"

namespace relvane {
namespace {

// n times d, held far below the clock's range (time limits of centuries pass
// validation); a negative limit counts as none.
Duration times(Duration::rep n, Duration d) {
  constexpr Duration kCap = Duration::max() / 4;
  if (d.count() <= 0) return Duration::zero();
  if (d.count() > kCap.count() / n) return kCap;
  return n * d;
}

}  // namespace

StartupBounds startupBounds(const Configuration& conf) {
  const Duration zabbix = conf.ZabbixAPI.Timeout;
  const Duration agentx = conf.AgentX.Timeout;
  const auto subtrees = static_cast<Duration::rep>(servedSubtrees(conf).size());
  // A query may meet an expired session: the call, a re-login, the repeat.
  constexpr Duration::rep kCallsPerQuery = 3;
  constexpr Duration::rep kBuildQueries = 3;
  StartupBounds b;
  b.connectZabbix = times(2, zabbix) + kStartupMargin;
  b.openAgentX = times(3 * subtrees, agentx) + kStartupMargin;
  // The build may first wait for the connection's first attempt, which the
  // start leaves running in the background after a short grace.
  constexpr Duration::rep kConnectCalls = 2;
  b.firstBuild = times(kConnectCalls + kBuildQueries * kCallsPerQuery, zabbix) + kStartupMargin;
  return b;
}

}  // namespace relvane
