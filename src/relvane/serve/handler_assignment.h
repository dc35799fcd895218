// Handler assignment: turns the mapping table and the host-group table
// (read through the handler context) into the OID registries of the subtree
// sessions. Each registry is built new, sorted, and installed in its session
// in one step; requests in progress finish on the registry they began with.
// Each call is one assignment of the session directory: assignments run one
// at a time (see session_directory.h).
//
// Object layout: a trigger of the default or an OID group has fields 1
// (its OID suffix) to 10, a problem trigger fields 2, 4, 5, 9 and 10, a host
// group fields 1 (its suffix) to 9.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "relvane/serve/session_directory.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/value.h"

namespace relvane {

class AgentXHandler;

// Params of trigger fields 2..10, in field order.
extern const std::vector<std::string> triggerParams;
// Params of host-group fields 2..9, in field order.
extern const std::vector<std::string> hostgroupParams;
// Field number -> param of the problem subtree.
const std::map<int, std::string>& problemParams();

// assignGroupHandlers(names), then assignHostGroupHandlers().
void assignHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID, SessionDirectory& sessions,
                    const std::vector<std::string>& names);
// Builds and installs the registry of each named trigger subtree, in order.
void assignGroupHandlers(const HandlerContext& ctx, SessionDirectory& sessions,
                         const std::vector<std::string>& names);
// The sorted registry of one trigger subtree from its (OID template, trigger
// id) entries. With prefetch on, its trigger handlers share the subtree's
// walk order.
std::shared_ptr<AgentXHandler> buildGroupRegistry(
    const HandlerContext& ctx, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& entries);
// Builds and installs the registry of "::hostgroups::", its objects under
// hostgroupBaseOID (SNMP.Hostgroups.BaseOID).
void assignHostGroupHandlers(const HandlerContext& ctx, const std::string& hostgroupBaseOID,
                             SessionDirectory& sessions);

// The second piece of the template split at "%d."; else "wrong OID: %s".
Result<std::string> getOIDSuffix(const std::string& oidTemplate);
// Answers the template's suffix as an integer (low 32 bits), or
// "invalid OIDSuffix: <suffix>".
ValueHandler createOIDSuffixHandler(std::string oidTemplate);
// The template with "%d" replaced by the field number.
std::string formatTemplate(const std::string& oidTemplate, int field);

}  // namespace relvane
