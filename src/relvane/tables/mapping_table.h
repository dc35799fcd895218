// The mapping table: which Zabbix trigger stands behind each trigger object.
//
// Two builds fill it (tables/mapping_build.h). The base build (Rebuild)
// replaces every group but the problem group; the problem build
// (RebuildProblemTriggers) replaces only the "::problem::" group, which is
// absent until the first one.
//
// Concurrency: the table is one published snapshot (MappingSnapshot). A
// build places its triggers aside, without any lock of the table, then
// makes the next snapshot from its part and the current one and publishes
// it whole; the publish lock only keeps two builds from each missing the
// other's part, and no reader takes it. A reader takes the current
// snapshot (or one fact of it) and keeps it as long as it needs: no reader
// waits for a build, and nothing is changed in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/published.h"
#include "relvane/config/configuration.h"
#include "relvane/tables/mapping_snapshot.h"
#include "zabbix/triggers.h"

namespace relvane {

class MappingTable {
 public:
  using Group = MappingSnapshot::Group;
  using GroupRef = MappingSnapshot::GroupRef;
  using Groups = MappingSnapshot::Groups;
  using TriggerIndex = MappingSnapshot::TriggerIndex;
  using SnapshotRef = std::shared_ptr<const MappingSnapshot>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit MappingTable(WallClock now = &std::chrono::system_clock::now);
  MappingTable(const MappingTable&) = delete;
  MappingTable& operator=(const MappingTable&) = delete;

  // Base build from the tagged triggers, the OID groups (name -> base OID)
  // and the default base OID. The build takes the records over (pass them
  // with std::move to spare a copy of a large answer).
  void Rebuild(std::vector<zabbix::Trigger> triggers, const std::map<std::string, std::string>& oidGroups,
               const std::string& baseOID) EXCLUDES(publishMu_);
  // An answer without tagged triggers: before the first base build the
  // table becomes built and empty (known to be empty, no longer "not read
  // yet"); after one it stays as it was. Checked and published in one step.
  void RebuildEmptyIfUnbuilt(const std::map<std::string, std::string>& oidGroups, const std::string& baseOID)
      EXCLUDES(publishMu_);
  // Problem build: see buildProblemPart.
  void RebuildProblemTriggers(const std::vector<zabbix::Trigger>& triggers, const Snmp& snmp,
                              const std::vector<zabbix::Event>& problems = {}) EXCLUDES(publishMu_);
  // Publishes the current snapshot again with Elements recounted over all
  // groups (every build counts them already).
  void RefreshElementCount() EXCLUDES(publishMu_);

  // The current snapshot; never null (empty before any build).
  SnapshotRef Snapshot() const { return snapshot_.load(); }

  // One fact of the current snapshot each (see MappingSnapshot); a reader
  // of several takes one Snapshot() instead.
  std::int64_t GetElementsCount() const { return Snapshot()->GetElementsCount(); }
  bool Built() const { return Snapshot()->Built(); }
  std::int64_t GetBuildTime() const { return Snapshot()->GetBuildTime(); }
  std::size_t MappedTriggerCount() const { return Snapshot()->MappedTriggerCount(); }
  std::optional<std::size_t> ProblemCount() const { return Snapshot()->ProblemCount(); }
  // The zero time before the first problem build.
  std::chrono::system_clock::time_point ProblemChangeTime() const {
    return Snapshot()->problemChanged.value_or(std::chrono::system_clock::time_point{});
  }
  Result<ObjectAddress> GetAddressByTrigger(std::string_view triggerID) const {
    return Snapshot()->GetAddressByTrigger(triggerID);
  }
  Result<std::string> GetOidByTrigger(std::string_view triggerID) const {
    return Snapshot()->GetOidByTrigger(triggerID);
  }
  std::string JSONString() const { return Snapshot()->JSONString(); }
  GroupRef GetGroup(std::string_view name) const { return Snapshot()->GetGroup(name); }
  std::vector<std::string> GroupNames() const { return Snapshot()->GroupNames(); }
  std::vector<std::pair<std::string, std::string>> GroupEntries(std::string_view name) const {
    return Snapshot()->GroupEntries(name);
  }

 private:
  // Makes the next snapshot from the current one (none: nothing to
  // publish) and publishes it; the replaced one is freed after the lock is
  // released.
  template <class Next>
  void publish(Next next) EXCLUDES(publishMu_);

  WallClock now_;
  // Held by a build from reading the current snapshot to publishing the
  // next, so that a concurrent build of the other kind is not lost.
  platform::Mutex publishMu_;
  Published<MappingSnapshot> snapshot_;
};

}  // namespace relvane
