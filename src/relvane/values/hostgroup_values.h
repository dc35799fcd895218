// Host-group alarm statistics: per configured host group, its id, its name
// and the number of its triggers in problem state per severity, computed
// from one host-group trigger query and shared through the two caches.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/value.h"

namespace relvane {

struct HGStat {
  std::string GroupID;  // from the host-group table; empty when the group is not there
  std::string Name;
  std::array<std::int64_t, 6> Alarms{};  // by severity, 0 (not classified) to 5 (disaster)
};

// Queries the group's triggers and counts those in problem state that belong
// to the group. An answer that nothing matched (kind kNotFound, Zabbix's
// "No results were found") counts as an empty group. Records of
// mapped triggers go into the query cache on the way, as state-only records:
// that query returns no hosts and unexpanded texts. Triggers of a
// severity outside 0 to 5 are not counted.
Result<HGStat> getHGStat(const HandlerContext& ctx, const std::string& group);

// A handler for the field named by param ("groupid", "name", "disaster",
// "high", "average", "warning", "information", "notClassified"); any other
// param answers the error "unknown param '<param>'".
ValueHandler createHGHandler(const HandlerContext& ctx, std::string group, std::string param);

}  // namespace relvane
