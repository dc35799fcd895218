// Batched prefetch of trigger records (ZabbixAPI.PrefetchBatch). A walk asks
// for every trigger of a subtree once per column; fetched one at a time, a
// column of many triggers can outlast CacheLifeTime, and then every column
// fetches them all again. With a batch of N > 1, a trigger that misses both
// caches is fetched in one "trigger.get" together with up to N - 1 of the
// triggers that follow it in its registry and have no fresh record; those go
// into the query cache, where they serve like records fetched one by one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/handler_context.h"
#include "zabbix/triggers.h"

namespace relvane {

// The trigger ids of one registry in the order a walk meets them, each once.
using TriggerOrder = std::shared_ptr<const std::vector<std::string>>;

// Where a trigger stands in an order of its own holding (a handler made
// alone, see createTriggerHandler); a registry's handlers share one order
// instead (TriggerHandlers).
struct WalkPosition {
  TriggerOrder order;
  std::size_t index = 0;
};

// The order of a trigger subtree given its mapping-table group: by the OID
// of one field (the same order for every column), a trigger that appears
// again kept at its first place.
TriggerOrder walkOrder(const MappingTable::Group& group);
// The same from (OID template text, trigger id) entries; templates that give
// no address (ObjectAddress::parse) are left out.
TriggerOrder walkOrder(const std::vector<std::pair<std::string, std::string>>& entries);

// Each trigger's position in the order (the first, for one listed twice).
std::vector<std::pair<std::string, WalkPosition>> walkPositions(const TriggerOrder& order);

// The triggers to fetch for a miss at pos: its own first, then the following
// ones without a fresh complete record in the query cache, up to `batch` in
// all. At most 4 x batch following entries are looked at, so a miss costs a
// bounded look at the cache.
std::vector<std::string> prefetchList(const HandlerContext& ctx, const WalkPosition& pos, std::size_t batch);
// The same for the trigger at index of order.
std::vector<std::string> prefetchList(const HandlerContext& ctx, std::span<const std::string> order,
                                      std::size_t index, std::size_t batch);

// The record of triggerID after a miss in both caches. With prefetch on and
// others to fetch along, one ctx.triggersByIDs call; the others go into the
// query cache unless a fresh complete record is there already, and a
// requested trigger that the answer lacks is "trigger '<id>' not found" of
// kind kNotFound, as from the query by id. Otherwise ctx.triggerByID.
Result<zabbix::Trigger> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID,
                                     const WalkPosition& pos);
// The same at index of order; an empty order is no prefetch.
Result<zabbix::Trigger> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID,
                                     std::span<const std::string> order, std::size_t index);

}  // namespace relvane
