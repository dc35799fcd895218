// The trigger value handler: answers one field of one Zabbix trigger,
// taking the record from the transaction cache, else the query cache, else
// one "trigger.get" call, so one SNMP request costs at most one API call per
// trigger while the API answers without error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relvane/layout/trigger_fields.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/trigger_prefetch.h"
#include "relvane/values/value.h"
#include "zabbix/triggers.h"

namespace relvane {

// A handler for a field read from the trigger's record (FieldSource::kTrigger,
// see trigger_fields.h). Integers are the low 32 bits of the record's value.
ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, FieldName field);
// The same for a trigger at pos in its registry's order, so that a miss may
// fetch the following triggers along (ctx.prefetchBatch).
ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, FieldName field,
                                  WalkPosition pos);

// The trigger handlers of one registry share one block: the context and
// each trigger id once, in the registry's walk order when prefetch is on.
// A handler holds only the block's address, its trigger's index and its
// field, which std::function stores without an allocation; whoever keeps
// the handlers keeps the block alive (AgentXHandler::keep).
class TriggerHandlers {
 public:
  // ids each once; the first orderSize of them are the walk order that a
  // miss may fetch along (see trigger_prefetch.h), none without prefetch.
  TriggerHandlers(const HandlerContext& ctx, TriggerOrder ids, std::size_t orderSize);
  TriggerHandlers(const TriggerHandlers&) = delete;
  TriggerHandlers& operator=(const TriggerHandlers&) = delete;

  // What createTriggerHandler(ctx, id(index), field, <its walk position>)
  // would make.
  ValueHandler handler(std::size_t index, FieldName field) const;
  const std::string& id(std::size_t index) const { return (*ids_)[index]; }

 private:
  Value value(std::size_t index, TriggerField field, const std::string& transactionKey) const;

  const HandlerContext& ctx_;
  const TriggerOrder ids_;
  const std::size_t orderSize_;
};

// The value of a field read from the trigger's record, as the handlers
// answer it: of the row's SnmpType, or an error (a trigger id that is not a
// decimal number: parseDecimal's error; a time Unsigned32 cannot hold; a
// field the record does not hold).
Value triggerFieldValue(const zabbix::Trigger& record, FieldName field);
// The value of a field read from the problem's event (FieldSource::kEvent),
// as the build read it; an error for any other field.
Value eventFieldValue(const ProblemEvent& event, FieldName field);

// The technical names of the record's hosts joined by ","; empty for no
// record or no hosts.
std::string getHostnamesString(const zabbix::Trigger* record);

}  // namespace relvane
