/*
 * Turns the answers read from Zabbix into a new table snapshot and swaps it in. The slow part of a
 * build runs first, on the caller's own data; what remains goes as a callback to publish, which
 * runs it under the publish lock with the current snapshot and the time. The callback must
 * therefore start from the snapshot it is given, not from one read earlier.
 */
#include "relvane/tables/mapping_table.h"

#include "platform/log.h"
#include "relvane/tables/mapping_build.h"

namespace relvane {
namespace {

void logWarnings(const std::vector<std::string>& warnings) {
  for (const auto& line : warnings) platform::logLine(line);
}

}  // namespace

MappingTable::MappingTable(WallClock now)
    : now_(std::move(now)), snapshot_(std::make_shared<const MappingSnapshot>()) {}

template <class Next>
void MappingTable::publish(Next next) {
  // Locals are destroyed in reverse order, so this one must stay declared above the lock. current
  // goes while the lock is still held, but replaced still refers to the same snapshot then.
  SnapshotRef replaced;  // freed after the lock is released
  platform::MutexLock lock(publishMu_);
  SnapshotRef current = snapshot_.load();
  std::optional<MappingSnapshot> made = next(*current, now_());
  if (made) replaced = snapshot_.exchange(std::make_shared<const MappingSnapshot>(std::move(*made)));
}

void MappingTable::Rebuild(std::vector<zabbix::Trigger> triggers, const std::map<std::string, std::string>& oidGroups,
                           const std::string& baseOID) {
  BasePart part = buildBasePart(std::move(triggers), oidGroups, baseOID);
  logWarnings(part.warnings);
  part.warnings = {};
  publish([&part](const MappingSnapshot& current, std::chrono::system_clock::time_point at) {
    return std::optional(withBasePart(current, std::move(part), at));
  });
}

void MappingTable::RebuildEmptyIfUnbuilt(const std::map<std::string, std::string>& oidGroups,
                                         const std::string& baseOID) {
  BasePart part = buildBasePart({}, oidGroups, baseOID);
  publish([&part](const MappingSnapshot& current, std::chrono::system_clock::time_point at) {
    // Built is asked under the publish lock, of the very snapshot to be replaced. Asked before
    // publish, a Rebuild finishing in between would be overwritten by the empty part.
    return current.Built() ? std::nullopt : std::optional(withBasePart(current, std::move(part), at));
  });
}

void MappingTable::RebuildProblemTriggers(const std::vector<zabbix::Trigger>& triggers, const Snmp& snmp,
                                          const std::vector<zabbix::Event>& problems) {
  ProblemPart part = buildProblemPart(triggers, snmp, problems);
  logWarnings(part.warnings);
  publish([&part](const MappingSnapshot& current, std::chrono::system_clock::time_point at) {
    return std::optional(withProblemPart(current, std::move(part.group), at));
  });
}

void MappingTable::RefreshElementCount() {
  publish([](const MappingSnapshot& current, std::chrono::system_clock::time_point) {
    // A published snapshot is const and may be in a reader's hands, so the count is set in a copy.
    MappingSnapshot next = current;
    next.elements = countElements(next.groups);
    return std::optional(std::move(next));
  });
}

}  // namespace relvane
