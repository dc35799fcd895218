// The host-group table: the configured Zabbix host groups that the last
// base rebuild found, by name. Readers take the current table as a whole;
// a rebuild publishes a complete new one in one step, never editing in place.
// Nothing is published before the first host-group answer, so whether one
// came and what it said are one fact.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/published.h"
#include "zabbix/triggers.h"

namespace relvane {

struct hostgroup {
  std::string Name;       // as the host-group query returned it
  std::string ID;         // the Zabbix group id
  std::string OIDSuffix;  // from the configured groups, exact name match; else empty
};

class HostgroupTable {
 public:
  using Map = std::map<std::string, hostgroup>;
  using Ref = std::shared_ptr<const Map>;

  HostgroupTable() = default;
  HostgroupTable(const HostgroupTable&) = delete;
  HostgroupTable& operator=(const HostgroupTable&) = delete;

  // The current table; never null (empty until the first rebuild).
  Ref Get() const {
    static const Ref kNone = std::make_shared<const Map>();
    Ref table = table_.load();
    return table ? table : kNone;
  }
  void Replace(Map table) { Ref old = table_.exchange(std::make_shared<const Map>(std::move(table))); }
  // A host-group query has answered once: until then the empty table means
  // "not read yet", not "no host group".
  bool Known() const { return table_.load() != nullptr; }

  // A table from the groups a query returned and the configured name ->
  // OID suffix map.
  static Map Build(const std::vector<zabbix::hostgroup>& groups,
                   const std::map<std::string, std::string>& configured);

 private:
  Published<Map> table_;  // null until the first host-group answer
};

}  // namespace relvane
