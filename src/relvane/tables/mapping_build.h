// The builds of the mapping table, as functions of what they are given: no
// lock, no clock, no log. A build places triggers into a part; the part and
// the current snapshot make the next snapshot.
//
// The base build places every trigger tagged "OIDSuffix" under the default
// group or a configured OID group; the problem build places the triggers in
// problem under the "::problem::" group. Each entry is keyed by its object
// address, base + suffix parsed once at the build (layout/object_address.h),
// and ordered by its template text base + ".%d." + suffix. Bad triggers are
// skipped with a warning line; a build never fails as a whole.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "relvane/config/configuration.h"
#include "relvane/tables/mapping_snapshot.h"
#include "zabbix/triggers.h"

namespace relvane {

// The default group and the OID groups, with their index.
struct BasePart {
  MappingSnapshot::Groups groups;  // "::default::" always
  std::shared_ptr<const MappingSnapshot::TriggerIndex> index;
  std::vector<std::string> warnings;  // log lines, each ending in a line break
};

// From the tagged triggers, the OID groups (name -> base OID) and the
// default base OID. The build takes the records over and frees each once
// placed (pass them with std::move to spare a copy of a large answer).
BasePart buildBasePart(std::vector<zabbix::Trigger> triggers, const std::map<std::string, std::string>& oidGroups,
                       const std::string& baseOID);

// The "::problem::" group.
struct ProblemPart {
  MappingSnapshot::GroupRef group;  // never null
  std::vector<std::string> warnings;
};

// From the triggers in problem; ProblemBaseOID, ProblemMinSeverity and
// ProblemTagFilter are read from snmp. Each entry gets the open problem of
// its trigger from problems (joined on the event's objectid; the latest
// when there are several); a trigger none names has no event.
ProblemPart buildProblemPart(const std::vector<zabbix::Trigger>& triggers, const Snmp& snmp,
                             const std::vector<zabbix::Event>& problems);

// The next snapshot after a base build published at `at`: the part's
// groups and index, and current's problem group (a base build learns
// nothing about problems).
MappingSnapshot withBasePart(const MappingSnapshot& current, BasePart part, MappingSnapshot::Clock::time_point at);

// The next snapshot after a problem build published at `at`: current with
// its problem group replaced. The change time moves when the part's
// triggers differ from current's (or current has none).
MappingSnapshot withProblemPart(const MappingSnapshot& current, MappingSnapshot::GroupRef group,
                                MappingSnapshot::Clock::time_point at);

}  // namespace relvane
