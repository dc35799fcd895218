#include "relvane/values/trigger_values.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "relvane/values/debug.h"
#include "relvane/values/decimal.h"

// A new row of the field table without its case in the switches below does
// not build.
#pragma GCC diagnostic error "-Wswitch"

namespace relvane {
namespace {

// Fields that a state-only record (from the host-group query) holds right.
bool isStateField(TriggerField f) { return rowOf(f).inStateRecord; }

Value fieldValue(const zabbix::Trigger& r, TriggerField field) {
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
    case TriggerField::kOIDSuffix:
    case TriggerField::kEventID:
    case TriggerField::kStartTime:
    case TriggerField::kEventSeverity:
    case TriggerField::kAcknowledged: break;
  }
  return Value::error(errorf("field {} is not read from the trigger", rowOf(field).number));
}

}  // namespace

Value triggerFieldValue(const zabbix::Trigger& record, FieldName field) { return fieldValue(record, field); }

Value eventFieldValue(const ProblemEvent& event, FieldName field) {
  switch (field.field()) {
    case TriggerField::kEventID: return Value::text(event.EventID);
    case TriggerField::kStartTime:
      return Value::gauge32(static_cast<std::uint32_t>(std::clamp<std::int64_t>(event.Clock, 0, 0xFFFFFFFF)));
    case TriggerField::kEventSeverity: return Value::integer(static_cast<std::int32_t>(event.Severity));
    case TriggerField::kAcknowledged: return Value::integer(event.Acknowledged ? 1 : 2);
    case TriggerField::kOIDSuffix:
    case TriggerField::kTriggerID:
    case TriggerField::kExpression:
    case TriggerField::kDescription:
    case TriggerField::kPriority:
    case TriggerField::kState:
    case TriggerField::kStatus:
    case TriggerField::kValue:
    case TriggerField::kLastChange:
    case TriggerField::kHostname:
    case TriggerField::kTriggerIDText:
    case TriggerField::kLastChangeUnsigned: break;
  }
  return Value::error(errorf("field {} is not read from the event", rowOf(field).number));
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

ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, FieldName field) {
  return createTriggerHandler(ctx, std::move(triggerID), field, WalkPosition{});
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

Value triggerValue(const HandlerContext& ctx, const std::string& t, TriggerField field,
                   std::span<const std::string> order, std::size_t index, const TriggerOrder& owner,
                   const std::string& k) {
  const bool stateOnlySuffices = isStateField(field);
  const std::string_view p = rowOf(field).name;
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
  return fieldValue(*record, field);
}

}  // namespace

ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, FieldName named,
                                  WalkPosition pos) {
  const TriggerField field = named;
  return [&ctx, t = std::move(triggerID), field, pos = std::move(pos)](const std::string& k) -> Value {
    std::span<const std::string> order;
    if (pos.order) order = *pos.order;
    return triggerValue(ctx, t, field, order, pos.index, pos.order, k);
  };
}

TriggerHandlers::TriggerHandlers(const HandlerContext& ctx, TriggerOrder ids, std::size_t orderSize)
    : ctx_(ctx), ids_(std::move(ids)), orderSize_(orderSize) {}

ValueHandler TriggerHandlers::handler(std::size_t index, FieldName named) const {
  const TriggerField field = named;
  // Small and trivially copyable: stored inside the std::function.
  return [block = this, i = static_cast<std::uint32_t>(index), field](const std::string& k) {
    return block->value(i, field, k);
  };
}

Value TriggerHandlers::value(std::size_t index, TriggerField field, const std::string& transactionKey) const {
  std::span<const std::string> order;
  if (index < orderSize_) order = std::span(*ids_).first(orderSize_);
  return triggerValue(ctx_, id(index), field, order, index, ids_, transactionKey);
}

}  // namespace relvane
