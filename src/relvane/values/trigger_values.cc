#include "relvane/values/trigger_values.h"

#include <memory>
#include <utility>

#include "relvane/values/debug.h"
#include "relvane/values/decimal.h"

namespace relvane {
namespace {

enum class TriggerField {
  kTriggerID,
  kExpression,
  kDescription,
  kPriority,
  kState,
  kStatus,
  kValue,
  kLastChange,
  kHostname,
  kUnknown,
};

TriggerField fieldOf(std::string_view param) {
  static const std::pair<const char*, TriggerField> kFields[] = {
      {"triggerid", TriggerField::kTriggerID},     {"expression", TriggerField::kExpression},
      {"description", TriggerField::kDescription}, {"priority", TriggerField::kPriority},
      {"state", TriggerField::kState},             {"status", TriggerField::kStatus},
      {"value", TriggerField::kValue},             {"lastchange", TriggerField::kLastChange},
      {"hostname", TriggerField::kHostname},
  };
  for (const auto& [name, field] : kFields) {
    if (param == name) return field;
  }
  return TriggerField::kUnknown;
}

// Fields that a state-only record (from the host-group query) holds right.
bool isStateField(TriggerField f) {
  switch (f) {
    case TriggerField::kTriggerID:
    case TriggerField::kPriority:
    case TriggerField::kState:
    case TriggerField::kStatus:
    case TriggerField::kValue:
    case TriggerField::kLastChange: return true;
    default: return false;
  }
}

Value fieldValue(const zabbix::Trigger& r, TriggerField field, std::string_view param) {
  switch (field) {
    case TriggerField::kTriggerID: {
      auto id = parseDecimal(r.TriggerID);
      if (!id) return Value::error(std::move(id.error()));
      return Value::integer(low32(*id));
    }
    case TriggerField::kExpression: return Value::text(r.Expression);
    case TriggerField::kDescription: return Value::text(r.Description);
    case TriggerField::kPriority: return Value::integer(low32(r.Severity));
    case TriggerField::kState: return Value::integer(low32(r.State));
    case TriggerField::kStatus: return Value::integer(r.Status == "0" ? 1 : 0);
    case TriggerField::kValue: return Value::integer(low32(r.AlarmState));
    case TriggerField::kLastChange: return Value::integer(low32(r.LastChange));
    case TriggerField::kHostname: return Value::text(getHostnamesString(&r));
    case TriggerField::kUnknown: break;
  }
  return Value::error(errorf("unknown param '{}'", param));
}

}  // namespace

Value triggerFieldValue(const zabbix::Trigger& record, std::string_view param) {
  return fieldValue(record, fieldOf(param), param);
}

std::string getHostnamesString(const zabbix::Trigger* record) {
  std::string out;
  if (!record) return out;
  for (std::size_t i = 0; i < record->Hosts.size(); ++i) {
    if (i > 0) out += ',';
    out += record->Hosts[i].Hostname;
  }
  return out;
}

ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, std::string param) {
  return createTriggerHandler(ctx, std::move(triggerID), std::move(param), WalkPosition{});
}

ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, std::string param,
                                  WalkPosition pos) {
  TriggerField field = fieldOf(param);
  bool stateOnlySuffices = isStateField(field);
  return [&ctx, t = std::move(triggerID), p = std::move(param), field, stateOnlySuffices,
          pos = std::move(pos)](const std::string& k) -> Value {
    TriggerRef record;
    if (auto hit = ctx.transactionCache.LookupTrigger(k, t, stateOnlySuffices)) {
      dprintf("<- transactionCache [t:{},p:{}]", t, p);
      record = std::move(hit->record);
    } else if (auto cached = ctx.queryCache.LookupTrigger(t, stateOnlySuffices); cached.record) {
      dprintf("<- queryCache [t:{},p:{}]", t, p);
      ctx.transactionCache.Push(k, t, cached);
      record = std::move(cached.record);
    } else {
      Result<zabbix::Trigger> fetched = fetchTrigger(ctx, t, pos);
      dprintf("<- API [t:{},p:{}]", t, p);
      if (!fetched) {
        return Value::error(Error(
            fmt::format("error while getting trigger '{}' data from api: {}", t, fetched.error().text()),
            fetched.error().kind()));
      }
      record = std::make_shared<const zabbix::Trigger>(std::move(*fetched));
      ctx.transactionCache.Push(k, t, record);
      ctx.queryCache.Push(t, record);
    }
    if (!record) return Value::error(errorf("error while getting '{}'", t));
    return fieldValue(*record, field, p);
  };
}

}  // namespace relvane
