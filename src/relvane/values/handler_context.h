// What the trigger and host-group value handlers work with: the two caches,
// the mapping table, the host-group table, the host-group settings, the
// prefetch batch and the three Zabbix queries they make (connectHandlers
// routes them to a ZabbixApi). The daemon fills one context with its
// process-wide instances; tests fill one with their own, and fakes for the
// queries. Everything referenced must outlive the handlers made from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "relvane/tables/hostgroup_table.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/answer_deadline.h"
#include "relvane/values/query_cache.h"
#include "relvane/values/transaction_cache.h"
#include "zabbix/api.h"
#include "zabbix/triggers.h"

namespace relvane {

class FetchAhead;

struct HandlerContext {
  using TriggerByID = std::function<Result<zabbix::Trigger>(const std::string& triggerID)>;
  using HostGroupTriggers = std::function<Result<std::vector<zabbix::Trigger>>(
      bool countUnknown, const std::string& ackStatus, const std::string& group)>;
  using TriggersByIDs =
      std::function<Result<std::vector<zabbix::Trigger>>(const std::vector<std::string>& triggerIDs)>;

  QCache& queryCache;
  TCache& transactionCache;
  const MappingTable& table;
  const HostgroupTable& hostgroups;
  bool countUnknown = false;   // SNMP.Hostgroups.CountUnknown
  std::string ackStatus;       // SNMP.Hostgroups.CountAcknowledgeStatus
  TriggerByID triggerByID;     // one trigger, acknowledged ones included
  HostGroupTriggers hostGroupTriggers;
  // ZabbixAPI.PrefetchBatch: more than 1 fetches a missed trigger together
  // with the next ones of its registry (see trigger_prefetch.h).
  std::int64_t prefetchBatch = 0;
  TriggersByIDs triggersByIDs = {};  // several triggers, acknowledged ones included
  // Bounds the SNMP handlers' waits for Zabbix; none: they wait as long as
  // a call lasts. Last, so it is gone (its calls done) before the rest.
  std::shared_ptr<AnswerDeadline> answerDeadline = {};
  // With prefetch on: reads the following triggers of a walk in the
  // background while the walk is served from the cache; null: none. Not
  // owned: it outlives the context.
  FetchAhead* fetchAhead = nullptr;
};

// Routes the context's queries to the Zabbix API (the connection, or a
// test's double), which must outlive the context.
inline void connectHandlers(HandlerContext& ctx, zabbix::ZabbixApi& conn) {
  ctx.triggerByID = [&conn](const std::string& id) { return conn.GetTriggerByID(id, false); };
  ctx.hostGroupTriggers = [&conn](bool countUnknown, const std::string& ack, const std::string& group) {
    return conn.GetHostGroupTriggers(countUnknown, ack, group);
  };
  ctx.triggersByIDs = [&conn](const std::vector<std::string>& ids) { return conn.GetTriggersByIDs(ids, false); };
}

}  // namespace relvane
