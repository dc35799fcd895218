// What the query and transaction caches hold: a trigger record or a host
// group's statistics, both shared and immutable. The two kinds are kept in
// separate key spaces, so a group named like a trigger id never meets a
// trigger record and a handler never sees a value of the other kind.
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

// Nothing, or a value of one of the two kinds.
using CachedValue = std::variant<std::monostate, TriggerRef, HGStatRef>;

// The monotonic clock the caches measure lifetimes on; tests inject their own.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace relvane
