#include "relvane/app/daemon.h"

#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "relvane/serve/handler_assignment.h"

namespace relvane {

void Daemon::initCache() {
  transactionCache = std::make_unique<TCache>(conf.SNMP.OIDGroups.size() + 2);
  queryCache = std::make_unique<QCache>(conf.CacheLifeTime);
  handlerContext.reset(new HandlerContext{*queryCache, *transactionCache, table, hostgroups,
                                          conf.SNMP.Hostgroups.CountUnknown,
                                          conf.SNMP.Hostgroups.CountAcknowledgeStatus, {}, {},
                                          conf.ZabbixAPI.PrefetchBatch, {},
                                          std::make_shared<AnswerDeadline>(conf.AgentX.AnswerDeadline)});
  if (conf.ZabbixAPI.PrefetchBatch > 1) {
    fetchAhead = std::make_unique<FetchAhead>(
        *queryCache,
        [this](const std::vector<std::string>& ids) -> Result<std::vector<zabbix::Trigger>> {
          if (!conn) return fail(Error("no Zabbix connection"));
          return conn->GetTriggersByIDs(ids, false);
        },
        static_cast<std::size_t>(conf.ZabbixAPI.PrefetchBatch));
    handlerContext->fetchAhead = fetchAhead.get();
  }
}

void Daemon::connectZabbix(std::unique_ptr<zabbix::ZabbixApi> api) {
  conn = std::move(api);
  connectHandlers(*handlerContext, *conn);
}

Status Daemon::openNotificationLog() {
  const auto keep = static_cast<std::size_t>(conf.SNMP.NotificationLogSize);
  auto log = NotificationLog::open(conf.StateDirectory, keep);
  if (log) {
    notifications = std::move(*log);
    return {};
  }
  if (conf.StateDirectory != kDefaultStateDirectory) return fail(log.error());
  const std::uint32_t first = wallClockSequenceStart();
  platform::logf("Notification numbers and log kept in memory, from {}: {}", first,
                 platform::escapeControl(log.error().text()));
  notifications = NotificationLog::inMemory(keep, first);
  return {};
}

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

StatusFigures Daemon::statusFigures() const {
  const HealthFigures h = metrics.health();
  StatusFigures f;
  // Zabbix answers when its last call gave a result or an API error; a
  // transport failure or a time-out says it does not.
  f.zabbixReachable = !h.lastCall.method.empty() && (h.lastCall.outcome == zabbix::CallOutcome::kOk ||
                                                     h.lastCall.outcome == zabbix::CallOutcome::kAPIError);
  f.lastZabbixRead = unixSeconds(h.lastOkCall.at);
  const auto mapping = table.Snapshot();  // the four figures of one version
  f.lastBaseBuild = mapping->Built() ? mapping->GetBuildTime() : 0;
  f.mappedTriggers = mapping->MappedTriggerCount();
  if (auto n = mapping->ProblemCount()) f.openProblems = *n;
  if (mapping->problemChanged) f.alarmListChanged = unixSeconds(*mapping->problemChanged);
  f.lastSequence = notifications ? notifications->lastSequence() : 0;
  f.notificationsSent = h.notificationsSent;
  f.notificationsFailed = h.notificationsFailed;
  return f;
}

void Daemon::installStatusSubtree() {
  auto subtree = std::make_shared<StatusSubtree>(agentx::MustParseOID(conf.SNMP.StatusBaseOID),
                                                 [this] { return statusFigures(); }, *notifications);
  sessions.beginAssignment().install(kStatusGroup, std::move(subtree));
}

std::chrono::nanoseconds trapAnswerDeadline() {
  // Tests shorten it, so that a hung Zabbix costs them seconds less.
  const char* v = std::getenv(kTrapDeadlineVariable);
  if (v == nullptr || *v == '\0' || std::strlen(v) > 9 || std::strspn(v, "0123456789") != std::strlen(v))
    return Traps::kAnswerDeadline;
  const long ms = std::strtol(v, nullptr, 10);
  if (ms <= 0) return Traps::kAnswerDeadline;
  return std::chrono::milliseconds(ms);
}

Traps::Context Daemon::trapsContext() {
  Traps::Context c{conf.SNMP, startTime, *conn, table, sessions, metrics.traps(), *notifications};
  c.callerVouched = !conf.HTTP.Token.empty() || !conf.HTTP.AllowFrom.empty();
  c.answerDeadline = trapAnswerDeadline();
  return c;
}

void Daemon::assignHandlers(const std::vector<std::string>& names) {
  relvane::assignHandlers(*handlerContext, conf.SNMP.Hostgroups.BaseOID, sessions, names);
}

void Daemon::assignGroupHandlers(const std::vector<std::string>& names) {
  relvane::assignGroupHandlers(*handlerContext, sessions, names);
}

}  // namespace relvane
