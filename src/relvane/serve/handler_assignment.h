// Handler assignment: turns the mapping table and the host-group table
// (read through the handler context) into the OID registries of the subtree
// sessions. Each registry is built new, sorted, and installed in its session
// in one step; requests in progress finish on the registry they began with.
// Each call is one assignment of the session directory: assignments run one
// at a time (see session_directory.h).
//
// Which fields each object has comes from layout/ (the trigger fields'
// table, the host-group params); where they are served, from the parsed
// object addresses of the mapping table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "relvane/layout/object_address.h"
#include "relvane/layout/object_layout.h"
#include "relvane/layout/trigger_fields.h"
#include "relvane/serve/session_directory.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/value.h"

namespace relvane {

class AgentXHandler;

// assignGroupHandlers(names), then assignHostGroupHandlers().
void assignHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID, SessionDirectory& sessions,
                    const std::vector<std::string>& names);
// Builds and installs the registry of each named trigger subtree, in order.
// A subtree whose part of the table was never read (no base build yet; no
// problem build yet) gets no registry, so its session answers errors rather
// than an empty subtree. Then the memory the build and the replaced
// registries freed is handed back to the system.
void assignGroupHandlers(const HandlerContext& ctx, SessionDirectory& sessions,
                         const std::vector<std::string>& names);
// The sorted registry of one trigger subtree from its mapping-table group.
// Its trigger handlers share one block with each trigger id once
// (TriggerHandlers), which the registry keeps; with prefetch on, the ids
// are the subtree's walk order.
std::shared_ptr<AgentXHandler> buildGroupRegistry(const HandlerContext& ctx, const std::string& name,
                                                  const MappingTable::Group& group);
// Builds and installs the registry of "::hostgroups::", its objects under
// hostgroupBaseOID (SNMP.Hostgroups.BaseOID); none until a host-group query
// has answered.
void assignHostGroupHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID,
                             SessionDirectory& sessions);

// Answers the address's suffix as an integer (low 32 bits), or
// "invalid OIDSuffix: <suffix>" for a suffix of several sub-identifiers.
ValueHandler createOIDSuffixHandler(const ObjectAddress& address);

// Answers one event field (FieldSource::kEvent) of a problem-part entry
// from the event its build read; no Zabbix call.
ValueHandler createProblemEventHandler(std::shared_ptr<const ProblemEvent> event, TriggerField field);

}  // namespace relvane
