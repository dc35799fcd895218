// The "params" of every query. A member is written only when its field is
// set (true, non-zero, non-empty), in the order of the fields below; map
// members in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace relvane::zabbix {

struct parameters {
  bool ExpandDescription = false;             // "expandDescription"
  bool ExpandExpression = false;              // "expandExpression"
  bool Active = false;                        // "active"
  bool RecentProblemOnly = false;             // "only_true"
  bool SkipDependent = false;                 // "skipDependent"
  bool WithLastUnacknowledgedEvents = false;  // "withLastEventUnacknowledged"
  bool WithAcknowledgedEvents = false;        // "withAcknowledgedEvents"
  bool WithUnacknowledgedEvents = false;      // "withUnacknowledgedEvents"
  std::int64_t ResultLimit = 0;               // "limit"
  std::string SelectTags;                     // "selectTags"
  std::string Group;                          // "group"
  std::vector<std::string> Output;            // "output"
  std::vector<std::string> SelectHosts;       // "selectHosts"
  std::vector<std::string> SelectGroups;      // "selectGroups" (servers below 6.2)
  std::vector<std::string> SelectHostGroups;  // "selectHostGroups" (6.2 and above)
  std::vector<std::string> TriggerIDs;        // "triggerids"
  std::vector<std::map<std::string, std::string>> Tags;  // "tags"
  std::map<std::string, std::string> Filter;  // "filter"; values are encoded JSON

  std::string toJSON() const;
};

}  // namespace relvane::zabbix
