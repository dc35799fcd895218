// The mapping table: which Zabbix trigger stands behind each trigger object.
//
// Two builds fill it. The base build (Rebuild) places every trigger tagged
// "OIDSuffix" under the default group or a configured OID group and replaces
// every group but the problem group. The problem build
// (RebuildProblemTriggers) replaces only the "::problem::" group, which is
// absent until the first one. Each entry
// is keyed by its object address, base + suffix parsed once at the build
// (layout/object_address.h), and ordered by its template text
// base + ".%d." + suffix. Bad triggers are skipped with a warning line; a
// build never fails as a whole.
//
// Concurrency: a build works aside and takes the table lock only to install
// what it built; readers of the groups, the element count and the build time
// take the table lock. Groups are immutable once built and shared
// by pointer, so a reader may keep a group after releasing the lock. The
// trigger-id index is published whole by a pointer swap in a slot of its
// own, so GetOidByTrigger never waits for the table lock or a build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "relvane/config/configuration.h"
#include "platform/published.h"
#include "relvane/layout/object_address.h"
#include "zabbix/triggers.h"

namespace relvane {

// A host of a mapped trigger (not the API client's record).
struct Host {
  std::string HostID;
  std::string Name;  // the technical name
};

// The open problem of a trigger of the problem part, as problem.get gave
// it with the problem build.
struct ProblemEvent {
  std::string EventID;
  std::int64_t Clock = 0;     // Unix seconds: when the problem began
  std::int64_t Severity = 0;  // the event's, as an operator may have changed it
  bool Acknowledged = false;
};

// One entry of the table.
struct Meta {
  std::string TriggerID;
  std::vector<Host> Hosts;  // API order
  std::string Description;
  // Problem part only: its open problem, when problem.get listed one.
  std::shared_ptr<const ProblemEvent> Event;
};

inline constexpr char kDefaultGroup[] = "::default::";
inline constexpr char kProblemGroup[] = "::problem::";

class MappingTable {
 public:
  // Object address -> entry; ascending byte order of the templates.
  using Group = std::map<ObjectAddress, Meta, ObjectAddress::TextOrder>;
  using GroupRef = std::shared_ptr<const Group>;
  // Group name -> group.
  using Groups = std::map<std::string, GroupRef>;
  // Trigger id -> object address, for the default group and the OID groups:
  // sorted by id, one line per id. The ids and addresses are those of the
  // groups' entries, which the index keeps alive.
  struct TriggerIndex {
    std::vector<GroupRef> groups;
    std::vector<std::pair<std::string_view, const ObjectAddress*>> byID;
  };
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit MappingTable(WallClock now = &std::chrono::system_clock::now);
  MappingTable(const MappingTable&) = delete;
  MappingTable& operator=(const MappingTable&) = delete;

  // Base build from the tagged triggers, the OID groups (name -> base OID)
  // and the default base OID. The build takes the records over (pass them
  // with std::move to spare a copy of a large answer).
  void Rebuild(std::vector<zabbix::Trigger> triggers,
               const std::map<std::string, std::string>& oidGroups, const std::string& baseOID);
  // Problem build: ProblemBaseOID, ProblemMinSeverity and ProblemTagFilter
  // are read from snmp. Each entry gets the open problem of its trigger
  // from problems (joined on the event's objectid; the latest when there
  // are several); a trigger none names has no event.
  void RebuildProblemTriggers(const std::vector<zabbix::Trigger>& triggers, const Snmp& snmp,
                              const std::vector<zabbix::Event>& problems = {});

  // Recounts Elements over all groups.
  void RefreshElementCount();
  std::int64_t GetElementsCount() const;
  // A base build has run: until then nothing is known of the trigger
  // subtrees (an empty table means "not read yet", not "no trigger").
  bool Built() const;
  // Unix seconds of the last base build; -62135596800 before the first.
  std::int64_t GetBuildTime() const;
  // The triggers of the default group and the OID groups.
  std::size_t MappedTriggerCount() const;
  // The entries of the problem part; nothing before its first build.
  std::optional<std::size_t> ProblemCount() const;
  // When a trigger last entered or left the problem part (its first build
  // counts as a change); the zero time before that build.
  std::chrono::system_clock::time_point ProblemChangeTime() const;
  // The object address of a mapped trigger, or the error "oid not found"
  // of kind kNotFound.
  Result<ObjectAddress> GetAddressByTrigger(const std::string& triggerID) const;
  // Its OID template text, base + ".%d." + suffix; the same error.
  Result<std::string> GetOidByTrigger(const std::string& triggerID) const;

  // The /debug/maptable document.
  std::string JSONString() const;

  // One group as it is now (null when absent), taken under the table lock.
  GroupRef GetGroup(const std::string& name) const;
  // The names of the groups, in ascending byte order; empty before any build.
  std::vector<std::string> GroupNames() const;
  // The (template text, trigger id) pairs of one group; empty for an absent
  // group.
  std::vector<std::pair<std::string, std::string>> GroupEntries(const std::string& name) const;

 private:
  void refreshElementCountLocked();

  WallClock now_;
  mutable std::mutex mu_;
  bool built_ = false;  // BuildTime is the zero time until the first base build
  std::chrono::system_clock::time_point buildTime_{};
  std::shared_ptr<const Groups> oids_;  // null until the first build
  std::int64_t elements_ = 0;
  std::chrono::system_clock::time_point problemChanged_{};
  Published<TriggerIndex> triggers_;
};

// RFC 3339 text of t in the process's local zone, with up to nine fractional
// digits (trailing zeros dropped) and "Z" for a zero offset.
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace relvane
