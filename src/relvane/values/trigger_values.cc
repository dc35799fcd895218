#include "relvane/values/trigger_values.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "relvane/values/debug.h"
#include "relvane/values/decimal.h"

namespace relvane {
namespace {

enum class TriggerField : std::uint8_t {
  kTriggerID,
  kExpression,
  kDescription,
  kPriority,
  kState,
  kStatus,
  kValue,
  kLastChange,
  kHostname,
  kTriggerIDText,
  kLastChangeUnsigned,
  kUnknown,
};

constexpr std::pair<std::string_view, TriggerField> kFields[] = {
    {"triggerid", TriggerField::kTriggerID},     {"expression", TriggerField::kExpression},
    {"description", TriggerField::kDescription}, {"priority", TriggerField::kPriority},
    {"state", TriggerField::kState},             {"status", TriggerField::kStatus},
    {"value", TriggerField::kValue},             {"lastchange", TriggerField::kLastChange},
    {"hostname", TriggerField::kHostname},       {"triggeridtext", TriggerField::kTriggerIDText},
    {"lastchangeunsigned", TriggerField::kLastChangeUnsigned},
};

TriggerField fieldOf(std::string_view param) {
  for (const auto& [name, field] : kFields) {
    if (param == name) return field;
  }
  return TriggerField::kUnknown;
}

// The param text of a known field, from static storage.
std::string_view nameOf(TriggerField f) {
  for (const auto& [name, field] : kFields) {
    if (field == f) return name;
  }
  return {};
}

// Fields that a state-only record (from the host-group query) holds right.
bool isStateField(TriggerField f) {
  switch (f) {
    case TriggerField::kTriggerID:
    case TriggerField::kPriority:
    case TriggerField::kState:
    case TriggerField::kStatus:
    case TriggerField::kValue:
    case TriggerField::kLastChange:
    case TriggerField::kTriggerIDText:
    case TriggerField::kLastChangeUnsigned: return true;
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
    case TriggerField::kTriggerIDText: return Value::text(r.TriggerID);
    case TriggerField::kLastChangeUnsigned:
      // Seconds since 1970 until 2106; a time outside that has no value here.
      if (r.LastChange < 0 || r.LastChange > std::int64_t{UINT32_MAX})
        return Value::error(Error(fmt::format("lastchange {} does not fit Unsigned32", r.LastChange),
                                  ErrorKind::kConversion));
      return Value::gauge32(static_cast<std::uint32_t>(r.LastChange));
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

namespace {

// One field of one trigger through the caches, else fetched (with the
// following triggers of order when it is not empty).
// The record of t after a miss in both caches, within the request's answer
// deadline; a call that answers later still fills the query cache. owner
// keeps order alive for such a call.
Result<TriggerRef> fetchRecord(const HandlerContext& ctx, const std::string& t, std::span<const std::string> order,
                               std::size_t index, const TriggerOrder& owner, const std::string& k) {
  // fetchTrigger stores the record in the query cache.
  std::function<Result<TriggerRef>()> work = [&ctx, t, order, index, owner]() -> Result<TriggerRef> {
    return fetchTrigger(ctx, t, order, index);
  };
  if (!ctx.answerDeadline) return work();
  return ctx.answerDeadline->call(k, "t" + t, std::move(work));
}

Value triggerValue(const HandlerContext& ctx, const std::string& t, TriggerField field, std::string_view p,
                   std::span<const std::string> order, std::size_t index, const TriggerOrder& owner,
                   const std::string& k) {
  const bool stateOnlySuffices = isStateField(field);
  TriggerRef record;
  if (auto hit = ctx.transactionCache.LookupTrigger(k, t, stateOnlySuffices)) {
    dprintf("<- transactionCache [t:{},p:{}]", t, p);
    record = std::move(hit->record);
    if (ctx.fetchAhead && index < order.size()) ctx.fetchAhead->served(order, index);
  } else if (auto cached = ctx.queryCache.LookupTrigger(t, stateOnlySuffices); cached.record) {
    dprintf("<- queryCache [t:{},p:{}]", t, p);
    ctx.transactionCache.Push(k, t, cached);
    record = std::move(cached.record);
    if (ctx.fetchAhead && index < order.size()) ctx.fetchAhead->served(order, index);
  } else {
    Result<TriggerRef> fetched = fetchRecord(ctx, t, order, index, owner, k);
    dprintf("<- API [t:{},p:{}]", t, p);
    if (!fetched) {
      return Value::error(Error(
          fmt::format("error while getting trigger '{}' data from api: {}", t, fetched.error().text()),
          fetched.error().kind()));
    }
    record = std::move(*fetched);
    ctx.transactionCache.Push(k, t, record);
  }
  if (!record) return Value::error(errorf("error while getting '{}'", t));
  return fieldValue(*record, field, p);
}

}  // namespace

ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, std::string param,
                                  WalkPosition pos) {
  TriggerField field = fieldOf(param);
  return [&ctx, t = std::move(triggerID), p = std::move(param), field,
          pos = std::move(pos)](const std::string& k) -> Value {
    std::span<const std::string> order;
    if (pos.order) order = *pos.order;
    return triggerValue(ctx, t, field, p, order, pos.index, pos.order, k);
  };
}

TriggerHandlers::TriggerHandlers(const HandlerContext& ctx, TriggerOrder ids, std::size_t orderSize)
    : ctx_(ctx), ids_(std::move(ids)), orderSize_(orderSize) {}

ValueHandler TriggerHandlers::handler(std::size_t index, std::string_view param) const {
  TriggerField field = fieldOf(param);
  // A param without a static name keeps its own copy.
  if (field == TriggerField::kUnknown) return createTriggerHandler(ctx_, id(index), std::string(param));
  // Small and trivially copyable: stored inside the std::function.
  return [block = this, i = static_cast<std::uint32_t>(index), field](const std::string& k) {
    return block->value(i, static_cast<int>(field), k);
  };
}

Value TriggerHandlers::value(std::size_t index, int field, const std::string& transactionKey) const {
  auto f = static_cast<TriggerField>(field);
  std::span<const std::string> order;
  if (index < orderSize_) order = std::span(*ids_).first(orderSize_);
  return triggerValue(ctx_, id(index), f, nameOf(f), order, index, ids_, transactionKey);
}

}  // namespace relvane
