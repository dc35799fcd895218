// Handler assignment: turns the mapping table and the host-group table into
// the OID registries of the subtree sessions. Each registry is built new,
// sorted, and installed in its session in one step; requests in progress
// finish on the registry they began with.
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
#include "relvane/app/daemon.h"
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
void assignHandlers(Daemon& d, const std::vector<std::string>& names);
// Builds and installs the registry of each named trigger subtree, in order.
void assignGroupHandlers(Daemon& d, const std::vector<std::string>& names);
// The sorted registry of one trigger subtree from its (OID template, trigger
// id) entries. With prefetch on, its trigger handlers share the subtree's
// walk order.
std::shared_ptr<AgentXHandler> buildGroupRegistry(
    const HandlerContext& ctx, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& entries);
// Builds and installs the registry of "::hostgroups::".
void assignHostGroupHandlers(Daemon& d);

// The second piece of the template split at "%d."; else "wrong OID: %s".
Result<std::string> getOIDSuffix(const std::string& oidTemplate);
// Answers the template's suffix as an integer (low 32 bits), or
// "invalid OIDSuffix: <suffix>".
ValueHandler createOIDSuffixHandler(std::string oidTemplate);
// The template with "%d" replaced by the field number.
std::string formatTemplate(const std::string& oidTemplate, int field);

// The subtree lists: every OID group, then "::default::" (and
// "::problem::" for the full list when a problem base OID is set).
std::vector<std::string> fullSubtreeList(const Configuration& conf);
std::vector<std::string> baseSubtreeList(const Configuration& conf);
std::vector<std::string> problemSubtreeList(const Configuration& conf);

}  // namespace relvane
