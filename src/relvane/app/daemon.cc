#include "relvane/app/daemon.h"

namespace relvane {

void Daemon::initCache() {
  transactionCache = std::make_unique<TCache>(conf.SNMP.OIDGroups.size() + 2);
  queryCache = std::make_unique<QCache>(conf.CacheLifeTime);
  handlerContext.reset(new HandlerContext{*queryCache, *transactionCache, table, hostgroups,
                                          conf.SNMP.Hostgroups.CountUnknown,
                                          conf.SNMP.Hostgroups.CountAcknowledgeStatus, {}, {},
                                          conf.ZabbixAPI.PrefetchBatch, {}});
}

void Daemon::connectZabbix(std::unique_ptr<zabbix::Connection> connection) {
  conn = std::move(connection);
  connectHandlers(*handlerContext, *conn);
}

}  // namespace relvane
