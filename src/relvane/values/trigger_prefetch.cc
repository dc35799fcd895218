#include "relvane/values/trigger_prefetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "agentx/value/oid.h"
#include "relvane/layout/object_address.h"
#include "relvane/layout/object_layout.h"

namespace relvane {
namespace {

constexpr std::size_t kLookAheadFactor = 4;

// Keyed by the OID of field 1; every field gives the same order.
TriggerOrder orderOf(std::vector<std::pair<agentx::OID, const std::string*>>& keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto order = std::make_shared<std::vector<std::string>>();
  order->reserve(keyed.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& [oid, id] : keyed) {
    if (seen.insert(*id).second) order->push_back(*id);
  }
  return order;
}

}  // namespace

TriggerOrder walkOrder(const MappingTable::Group& group) {
  std::vector<std::pair<agentx::OID, const std::string*>> keyed;
  keyed.reserve(group.size());
  for (const auto& [addr, meta] : group) keyed.emplace_back(addr.oid(kSuffixField), &meta.TriggerID);
  return orderOf(keyed);
}

TriggerOrder walkOrder(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<agentx::OID, const std::string*>> keyed;
  keyed.reserve(entries.size());
  for (const auto& [tmpl, id] : entries) {
    if (auto addr = ObjectAddress::parse(tmpl)) keyed.emplace_back(addr->oid(kSuffixField), &id);
  }
  return orderOf(keyed);
}

std::vector<std::pair<std::string, WalkPosition>> walkPositions(const TriggerOrder& order) {
  std::vector<std::pair<std::string, WalkPosition>> out;
  if (!order) return out;
  out.reserve(order->size());
  for (std::size_t i = 0; i < order->size(); ++i) out.emplace_back((*order)[i], WalkPosition{order, i});
  return out;
}

std::vector<std::string> prefetchList(const HandlerContext& ctx, const WalkPosition& pos, std::size_t batch) {
  return prefetchList(ctx, *pos.order, pos.index, batch);
}

std::vector<std::string> prefetchList(const HandlerContext& ctx, std::span<const std::string> order,
                                      std::size_t index, std::size_t batch) {
  std::vector<std::string> ids{order[index]};
  if (batch <= 1) return ids;
  std::size_t from = index + 1;
  std::size_t to = std::min(order.size(), from + kLookAheadFactor * batch);
  if (from >= to) return ids;
  auto more = ctx.queryCache.NotFreshTriggers(order.subspan(from, to - from), batch - 1);
  ids.insert(ids.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return ids;
}

Result<zabbix::Trigger> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID,
                                     const WalkPosition& pos) {
  if (!pos.order) return fetchTrigger(ctx, triggerID, {}, 0);
  return fetchTrigger(ctx, triggerID, *pos.order, pos.index);
}

Result<zabbix::Trigger> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID,
                                     std::span<const std::string> order, std::size_t index) {
  const bool batched =
      ctx.prefetchBatch > 1 && ctx.triggersByIDs && index < order.size() && order[index] == triggerID;
  if (batched) {
    auto ids = prefetchList(ctx, order, index, static_cast<std::size_t>(ctx.prefetchBatch));
    if (ids.size() > 1) {
      auto list = ctx.triggersByIDs(ids);
      if (!list) return fail(std::move(list.error()));
      // Only what was asked for, and each once.
      std::unordered_set<std::string_view> others(ids.begin() + 1, ids.end());
      std::optional<zabbix::Trigger> wanted;
      for (auto& r : *list) {
        if (r.TriggerID == triggerID) {
          if (!wanted) wanted = std::move(r);
        } else if (others.erase(r.TriggerID) > 0) {
          std::string id = r.TriggerID;
          ctx.queryCache.PushUnlessFresh(id, std::make_shared<const zabbix::Trigger>(std::move(r)));
        }
      }
      if (!wanted)
        return std::unexpected(Error(fmt::format("trigger '{}' not found", triggerID), ErrorKind::kNotFound));
      return std::move(*wanted);
    }
  }
  if (!ctx.triggerByID) return fail(Error("no Zabbix connection"));
  return ctx.triggerByID(triggerID);
}

}  // namespace relvane
