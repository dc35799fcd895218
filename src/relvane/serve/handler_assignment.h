// Handler assignment: turns the mapping table and the host-group table into
// the OID registries of the subtree sessions. Each registry is built new,
// sorted, and installed in its session in one step; requests in progress
// finish on the registry they began with.
//
// Which fields each object has comes from layout/object_layout.h; where
// they are served, from the parsed object addresses of the mapping table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "relvane/app/daemon.h"
#include "relvane/layout/object_address.h"
#include "relvane/layout/object_layout.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/value.h"

namespace relvane {

class AgentXHandler;

// assignGroupHandlers(names), then assignHostGroupHandlers().
void assignHandlers(Daemon& d, const std::vector<std::string>& names);
// Builds and installs the registry of each named trigger subtree, in order.
void assignGroupHandlers(Daemon& d, const std::vector<std::string>& names);
// The sorted registry of one trigger subtree from its mapping-table group.
// With prefetch on, its trigger handlers share the subtree's walk order.
std::shared_ptr<AgentXHandler> buildGroupRegistry(const HandlerContext& ctx, const std::string& name,
                                                  const MappingTable::Group& group);
// Builds and installs the registry of "::hostgroups::".
void assignHostGroupHandlers(Daemon& d);

// Answers the address's suffix as an integer (low 32 bits), or
// "invalid OIDSuffix: <suffix>" for a suffix of several sub-identifiers.
ValueHandler createOIDSuffixHandler(const ObjectAddress& address);

// The subtree lists: every OID group, then "::default::" (and
// "::problem::" for the full list when a problem base OID is set).
std::vector<std::string> fullSubtreeList(const Configuration& conf);
std::vector<std::string> baseSubtreeList(const Configuration& conf);
std::vector<std::string> problemSubtreeList(const Configuration& conf);

}  // namespace relvane
