#include "relvane/serve/handler_assignment.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/memory.h"
#include "relvane/serve/registry.h"
#include "relvane/serve/subtree_sessions.h"
#include "relvane/values/decimal.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/trigger_prefetch.h"
#include "relvane/values/trigger_values.h"

namespace relvane {

ValueHandler createOIDSuffixHandler(const ObjectAddress& address) {
  // The value follows from the address alone: work it out once.
  if (auto n = parseDecimal(address.suffixText())) {
    // Only the integer: small enough for std::function to hold inline.
    return [v = low32(*n)](const std::string&) { return Value::integer(v); };
  }
  // Not a value this column can hold: the object is absent, as for a
  // trigger id that does not convert.
  Value v = Value::error(Error("invalid OIDSuffix: " + address.suffixText(), ErrorKind::kConversion));
  return [v](const std::string&) { return v; };
}

std::shared_ptr<AgentXHandler> buildGroupRegistry(const HandlerContext& ctx, const std::string& name,
                                                  const MappingTable::Group& group) {
  auto registry = std::make_shared<AgentXHandler>();
  // The trigger handlers share one block that holds each trigger id once:
  // with prefetch on, in the walk order of this registry, which a miss
  // fetches along; without, in the group's order.
  TriggerOrder ids;
  std::size_t orderSize = 0;
  if (ctx.prefetchBatch > 1) {
    ids = walkOrder(group);
    orderSize = ids->size();
  } else {
    auto plain = std::make_shared<std::vector<std::string>>();
    plain->reserve(group.size());
    for (const auto& [addr, meta] : group) plain->push_back(meta.TriggerID);
    ids = std::move(plain);
  }
  auto block = std::make_shared<const TriggerHandlers>(ctx, ids, orderSize);
  {
    // Gone before the sort: a rebuild's peak is reached there.
    std::unordered_map<std::string_view, std::uint32_t> at;  // id -> its first place
    at.reserve(ids->size());
    for (std::size_t i = 0; i < ids->size(); ++i) at.emplace((*ids)[i], static_cast<std::uint32_t>(i));
    auto handler = [&](const std::string& triggerID, TriggerField field) {
      auto it = at.find(triggerID);
      if (it == at.end()) return createTriggerHandler(ctx, triggerID, field);
      return block->handler(it->second, field);
    };
    const FieldPlace place = name == kProblemGroup ? kProblemSubtree : kTriggerSubtree;
    registry->reserve(group.size() * fieldCount(place));
    for (const auto& [addr, meta] : group) {
      for (const auto& row : kTriggerFields) {
        if (!row.isIn(place)) continue;
        switch (row.source) {
          case FieldSource::kAddress:
            registry->Register(addr.oid(row.number), createOIDSuffixHandler(addr));
            break;
          case FieldSource::kTrigger:
            registry->Register(addr.oid(row.number), handler(meta.TriggerID, row.field));
            break;
          case FieldSource::kEvent:
            // The event's fields come with the build; a trigger problem.get
            // did not list has none.
            if (meta.Event) registry->Register(addr.oid(row.number), createProblemEventHandler(meta.Event, row.field));
            break;
        }
      }
    }
  }
  registry->keep(std::move(block));
  registry->sort();
  return registry;
}

void assignGroupHandlers(const HandlerContext& ctx, SessionDirectory& sessions,
                         const std::vector<std::string>& names) {
  auto assignment = sessions.beginAssignment();
  static const MappingTable::Group kNoEntries;
  const auto mapping = ctx.table.Snapshot();  // every group from the same builds
  const bool built = mapping->Built();
  for (const auto& name : names) {
    auto group = mapping->GetGroup(name);
    // What was never read is not empty: without a registry the session
    // answers every request with an error until a build succeeds.
    const bool known = name == kProblemGroup ? group != nullptr : built;
    assignment.install(name, known ? buildGroupRegistry(ctx, name, group ? *group : kNoEntries) : nullptr);
  }
  platform::releaseFreedMemory();
}

void assignHostGroupHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID,
                             SessionDirectory& sessions) {
  auto assignment = sessions.beginAssignment();
  if (!ctx.hostgroups.Known()) {
    assignment.install(kHostgroupsGroup, nullptr);
    return;
  }
  auto registry = std::make_shared<AgentXHandler>();
  auto table = ctx.hostgroups.Get();
  // Without a valid base no group can be served.
  auto base = parseObjectBase(hostgroupBaseOID);
  for (const auto& [name, group] : *table) {
    if (!base) break;
    auto addr = ObjectAddress::make(*base, group.OIDSuffix);
    if (!addr) continue;
    registry->Register(addr->oid(kSuffixField), createOIDSuffixHandler(*addr));
    for (std::size_t i = 0; i < hostgroupParams.size(); ++i)
      registry->Register(addr->oid(kFirstParamField + static_cast<int>(i)),
                         createHGHandler(ctx, group.Name, hostgroupParams[i]));
  }
  registry->sort();
  assignment.install(kHostgroupsGroup, std::move(registry));
}

void assignHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID, SessionDirectory& sessions,
                    const std::vector<std::string>& names) {
  assignGroupHandlers(ctx, sessions, names);
  assignHostGroupHandlers(ctx, hostgroupBaseOID, sessions);
}

ValueHandler createProblemEventHandler(std::shared_ptr<const ProblemEvent> event, TriggerField field) {
  // The value is fixed by the build: made once, handed out as is.
  return [v = eventFieldValue(*event, field)](const std::string&) { return v; };
}

}  // namespace relvane
