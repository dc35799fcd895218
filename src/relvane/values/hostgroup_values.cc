#include "relvane/values/hostgroup_values.h"

#include <memory>
#include <utility>

#include "relvane/values/debug.h"
#include "relvane/values/decimal.h"

namespace relvane {
namespace {

// -1 and -2 stand for the two text-like fields; 0..5 index Alarms.
constexpr int kGroupID = -1;
constexpr int kName = -2;
constexpr int kUnknown = -3;

int fieldOf(const std::string& param) {
  static const std::pair<const char*, int> kFields[] = {
      {"groupid", kGroupID}, {"name", kName},       {"disaster", 5},    {"high", 4},
      {"average", 3},        {"warning", 2},        {"information", 1}, {"notClassified", 0},
  };
  for (const auto& [name, field] : kFields) {
    if (param == name) return field;
  }
  return kUnknown;
}

Value fieldValue(const HGStat& s, int field, const std::string& param) {
  if (field == kGroupID) {
    auto id = parseDecimal(s.GroupID);
    if (!id) return Value::error(std::move(id.error()));
    return Value::integer(low32(*id));
  }
  if (field == kName) return Value::text(s.Name);
  if (field >= 0 && field < static_cast<int>(s.Alarms.size())) 
    return Value::gauge32(static_cast<std::uint32_t>(s.Alarms[static_cast<std::size_t>(field)]));
  return Value::error(errorf("unknown param '{}'", param));
}

}  // namespace

Result<HGStat> getHGStat(const HandlerContext& ctx, const std::string& group) {
  HGStat stat;
  std::vector<zabbix::Trigger> triggers;
  Result<std::vector<zabbix::Trigger>> answer =
      ctx.hostGroupTriggers ? ctx.hostGroupTriggers(ctx.countUnknown, ctx.ackStatus, group)
                            : fail(Error("no Zabbix connection"));
  if (answer) {
    triggers = std::move(*answer);
  } else if (answer.error().kind() != ErrorKind::kNotFound) {  // nothing matched: no trigger
    return fail(std::move(answer.error()));
  }

  stat.Name = group;
  auto table = ctx.hostgroups.Get();
  if (auto it = table->find(group); it != table->end()) stat.GroupID = it->second.ID;

  for (auto& t : triggers) {
    // Without a group id nothing can belong to the group.
    if (!stat.GroupID.empty()) {
      for (const auto& hg : t.HostGroups) {
        if (hg.GroupID != stat.GroupID) continue;
        if (t.AlarmState == 1 && t.Severity >= 0 && t.Severity < static_cast<std::int64_t>(stat.Alarms.size()))
          ++stat.Alarms[static_cast<std::size_t>(t.Severity)];
        break;
      }
    }
    if (ctx.table.GetOidByTrigger(t.TriggerID)) {
      std::string id = t.TriggerID;
      ctx.queryCache.PushStateOnly(id, std::make_shared<const zabbix::Trigger>(std::move(t)));
    }
  }
  return stat;
}

namespace {

// getHGStat within the request's answer deadline; a computation that ends
// later still fills the query cache.
Result<HGStatRef> computeHGStat(const HandlerContext& ctx, const std::string& g, const std::string& k) {
  std::function<Result<HGStatRef>()> work = [&ctx, g]() -> Result<HGStatRef> {
    auto computed = getHGStat(ctx, g);
    if (!computed) return fail(std::move(computed.error()));
    auto stat = std::make_shared<const HGStat>(std::move(*computed));
    ctx.queryCache.Push(g, stat);
    return stat;
  };
  if (!ctx.answerDeadline) return work();
  return ctx.answerDeadline->call(k, "g" + g, std::move(work));
}

}  // namespace

ValueHandler createHGHandler(const HandlerContext& ctx, std::string group, std::string param) {
  int field = fieldOf(param);
  return [&ctx, g = std::move(group), p = std::move(param), field](const std::string& k) -> Value {
    HGStatRef stat;
    if (auto hit = ctx.transactionCache.GetHGStat(k, g)) {
      dprintf("<- transactionCache [g:{},p:{}]", g, p);
      stat = std::move(*hit);
    } else if (auto cached = ctx.queryCache.GetHGStat(g)) {
      dprintf("<- queryCache [g:{},p:{}]", g, p);
      ctx.transactionCache.Push(k, g, cached);
      stat = std::move(cached);
    } else {
      auto computed = computeHGStat(ctx, g, k);
      dprintf("<- API [g:{},p:{}]", g, p);
      if (!computed) {
        return Value::error(Error(
            fmt::format("error while getting triggers data for group '{}': {}", g, computed.error().text()),
            computed.error().kind()));
      }
      stat = std::move(*computed);
      ctx.transactionCache.Push(k, g, stat);
    }
    if (!stat) return Value::error(errorf("error while getting triggers data for group '{}'", g));
    return fieldValue(*stat, field, p);
  };
}

}  // namespace relvane
