// The trigger value handler: answers one field of one Zabbix trigger,
// taking the record from the transaction cache, else the query cache, else
// one "trigger.get" call, so one SNMP request costs at most one API call per
// trigger while the API answers without error.
#pragma once

#include <string>
#include <string_view>

#include "relvane/values/handler_context.h"
#include "relvane/values/trigger_prefetch.h"
#include "relvane/values/value.h"
#include "zabbix/triggers.h"

namespace relvane {

// A handler for the field named by param ("triggerid", "expression",
// "description", "priority", "state", "status", "value", "lastchange",
// "hostname"). Integers are the low 32 bits of the record's value; any other
// param makes the handler answer the error "unknown param '<param>'".
ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, std::string param);
// The same for a trigger at pos in its registry's order, so that a miss may
// fetch the following triggers along (ctx.prefetchBatch).
ValueHandler createTriggerHandler(const HandlerContext& ctx, std::string triggerID, std::string param,
                                  WalkPosition pos);

// The value of the field named by param for a record, as the handlers
// answer it: an integer or a text, or an error (a trigger id that is not a
// decimal number: parseDecimal's error; an unknown param).
Value triggerFieldValue(const zabbix::Trigger& record, std::string_view param);

// The technical names of the record's hosts joined by ","; empty for no
// record or no hosts.
std::string getHostnamesString(const zabbix::Trigger* record);

}  // namespace relvane
