// What the query and transaction caches hold: a trigger record or a host
// group's statistics, both shared and immutable. The two kinds are kept in
// separate key spaces, so a group named like a trigger id never meets a
// trigger record and a handler never sees a value of the other kind.
//
// A trigger record is complete (from the query by id: hosts, expanded
// description and expression) or holds only the state fields (from the
// host-group query: no hosts, description and expression unexpanded). The
// latter may answer only "triggerid", "priority", "state", "status", "value"
// and "lastchange"; for the other fields it counts as a miss.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "zabbix/triggers.h"

namespace relvane {

struct HGStat;

using TriggerRef = std::shared_ptr<const zabbix::Trigger>;
using HGStatRef = std::shared_ptr<const HGStat>;

struct StateOnlyTrigger {
  TriggerRef record;
};

// A trigger record found in a cache, and whether it holds the state fields only.
struct CachedTrigger {
  TriggerRef record;
  bool stateOnly = false;
};

// Nothing, or a value of one of the kinds.
using CachedValue = std::variant<std::monostate, TriggerRef, HGStatRef, StateOnlyTrigger>;

// The monotonic clock the caches measure lifetimes on; tests inject their own.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace relvane
