/*
 * Turns queried host groups into a map by name; a group without a configured suffix is kept with
 * an empty one, and a repeated name keeps the later record.
 */
#include "relvane/tables/hostgroup_table.h"

namespace relvane {

HostgroupTable::Map HostgroupTable::Build(const std::vector<zabbix::hostgroup>& groups,
                                          const std::map<std::string, std::string>& configured) {
  Map out;
  for (const auto& g : groups) {
    hostgroup rec{g.Name, g.GroupID, {}};
    if (auto it = configured.find(g.Name); it != configured.end()) rec.OIDSuffix = it->second;
    out.insert_or_assign(g.Name, std::move(rec));
  }
  return out;
}

}  // namespace relvane
