// Records of the Zabbix API answers: the daemon's one representation of a
// trigger, held by the mapping table, the caches, the handlers and the traps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relvane::zabbix {

struct Tag {
  std::string Name;   // "tag"
  std::string Value;  // "value"
};

struct Host {
  std::string HostID;    // "hostid"
  std::string Hostname;  // "host"
};

struct HostGroup {
  std::string GroupID;  // "groupid"
};

struct Trigger {
  std::string TriggerID;    // "triggerid"
  std::string Description;  // "description"
  std::string Status;       // "status"; "0" is enabled
  std::string Expression;   // "expression"
  std::int64_t AlarmState = 0;  // "value": 1 in problem
  std::int64_t LastChange = 0;  // "lastchange", Unix seconds
  std::int64_t Severity = 0;    // "priority", 0..5
  std::int64_t State = 0;       // "state": 1 unknown
  std::vector<Tag> Tags;
  std::vector<Host> Hosts;
  std::vector<HostGroup> HostGroups;  // "groups" (or "hostgroups" from 6.2)
};

// A trigger's event as event.get returns it: a problem (value 1) or its
// recovery (value 0). Ids are texts: they outgrow 32 bits.
struct Event {
  std::string EventID;          // "eventid"
  std::string ObjectID;         // "objectid": the trigger's id
  std::int64_t Clock = 0;       // "clock", Unix seconds
  std::int64_t Value = 0;       // "value"
  std::int64_t Severity = 0;    // "severity": a problem's as an operator may have changed it
  bool Acknowledged = false;    // "acknowledged" "1"
  std::string RecoveryEventID;  // "r_eventid": "0" while the problem is open
};

// A host group as hostgroup.get returns it.
struct hostgroup {
  std::string Name;     // "name"
  std::string GroupID;  // "groupid"
};

}  // namespace relvane::zabbix
