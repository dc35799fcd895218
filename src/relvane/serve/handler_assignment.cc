#include "relvane/serve/handler_assignment.h"

#include <fmt/format.h>

#include <memory>
#include <unordered_map>

#include "agentx/value/oid.h"
#include "relvane/serve/registry.h"
#include "relvane/serve/subtree_sessions.h"
#include "relvane/values/decimal.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/trigger_prefetch.h"
#include "relvane/values/trigger_values.h"

namespace relvane {

const std::vector<std::string> triggerParams = {"triggerid", "expression", "description",
                                                "priority",  "state",      "status",
                                                "value",     "lastchange", "hostname"};

const std::vector<std::string> hostgroupParams = {"groupid", "name",        "disaster",     "high",
                                                  "average", "warning",     "information",  "notClassified"};

const std::map<int, std::string>& problemParams() {
  static const std::map<int, std::string> params = {
      {2, "triggerid"}, {4, "description"}, {5, "priority"}, {9, "lastchange"}, {10, "hostname"}};
  return params;
}

std::string formatTemplate(const std::string& oidTemplate, int field) {
  std::string out;
  out.reserve(oidTemplate.size() + 4);
  std::size_t pos = 0;
  while (true) {
    auto at = oidTemplate.find("%d", pos);
    if (at == std::string::npos) break;
    out.append(oidTemplate, pos, at - pos);
    fmt::format_to(std::back_inserter(out), "{}", field);
    pos = at + 2;
  }
  out.append(oidTemplate, pos);
  return out;
}

Result<std::string> getOIDSuffix(const std::string& oidTemplate) {
  auto at = oidTemplate.find("%d.");
  if (at == std::string::npos || oidTemplate.find("%d.", at + 3) != std::string::npos)
    return failf("wrong OID: {}", oidTemplate);
  return oidTemplate.substr(at + 3);
}

ValueHandler createOIDSuffixHandler(std::string oidTemplate) {
  // The value follows from the template alone: work it out once.
  Value v;
  auto suffix = getOIDSuffix(oidTemplate);
  if (!suffix) {
    v = Value::error(suffix.error());
  } else if (auto n = parseDecimal(*suffix)) {
    v = Value::integer(low32(*n));
  } else {
    v = Value::error(Error("invalid OIDSuffix: " + *suffix));
  }
  return [v](const std::string&) { return v; };
}

std::shared_ptr<AgentXHandler> buildGroupRegistry(const HandlerContext& ctx, const std::string& name,
                                                  const std::vector<std::pair<std::string, std::string>>& entries) {
  auto registry = std::make_shared<AgentXHandler>();
  // Without prefetch the handlers need no order; with it, each one gets its
  // trigger's place in the order of this registry.
  std::unordered_map<std::string, WalkPosition> positions;
  if (ctx.prefetchBatch > 1) {
    for (auto& [id, pos] : walkPositions(walkOrder(entries))) positions.emplace(std::move(id), std::move(pos));
  }
  auto handler = [&](const std::string& triggerID, const std::string& param) {
    auto it = positions.find(triggerID);
    return createTriggerHandler(ctx, triggerID, param, it == positions.end() ? WalkPosition{} : it->second);
  };
  if (name == kProblemGroup) {
    for (const auto& [tmpl, triggerID] : entries)
      for (const auto& [field, param] : problemParams())
        registry->Register(formatTemplate(tmpl, field), handler(triggerID, param));
  } else {
    for (const auto& [tmpl, triggerID] : entries) {
      registry->Register(formatTemplate(tmpl, 1), createOIDSuffixHandler(tmpl));
      for (std::size_t i = 0; i < triggerParams.size(); ++i)
        registry->Register(formatTemplate(tmpl, static_cast<int>(i) + 2), handler(triggerID, triggerParams[i]));
    }
  }
  registry->sort();
  return registry;
}

void assignGroupHandlers(const HandlerContext& ctx, SessionDirectory& sessions,
                         const std::vector<std::string>& names) {
  auto assignment = sessions.beginAssignment();
  for (const auto& name : names) {
    auto pairs = ctx.table.GroupEntries(name);  // copied under the table lock
    assignment.install(name, buildGroupRegistry(ctx, name, pairs));
  }
}

void assignHostGroupHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID,
                             SessionDirectory& sessions) {
  auto assignment = sessions.beginAssignment();
  auto registry = std::make_shared<AgentXHandler>();
  auto table = ctx.hostgroups.Get();
  for (const auto& [name, group] : *table) {
    std::string tmpl = fmt::format("{}.%d.{}", hostgroupBaseOID, group.OIDSuffix);
    if (!agentx::ParseOID(formatTemplate(tmpl, 1))) continue;
    registry->Register(formatTemplate(tmpl, 1), createOIDSuffixHandler(tmpl));
    for (std::size_t i = 0; i < hostgroupParams.size(); ++i)
      registry->Register(formatTemplate(tmpl, static_cast<int>(i) + 2),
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

}  // namespace relvane
