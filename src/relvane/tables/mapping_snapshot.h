// One version of the mapping table: the groups of entries, the trigger-id
// index and what the status subtree reads of them, made whole by the
// builders (tables/mapping_build.h) and never changed afterwards. A reader
// that holds one sees every part of it from the same builds.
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
#include "relvane/layout/object_address.h"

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

struct MappingSnapshot {
  using Clock = std::chrono::system_clock;
  // Object address -> entry; ascending byte order of the templates.
  using Group = std::map<ObjectAddress, Meta, ObjectAddress::TextOrder>;
  using GroupRef = std::shared_ptr<const Group>;
  // Group name -> group.
  using Groups = std::map<std::string, GroupRef, std::less<>>;
  // Trigger id -> object address, for the default group and the OID groups:
  // sorted by id, one line per id. The ids and addresses are those of the
  // groups' entries, which the index keeps alive.
  struct TriggerIndex {
    std::vector<GroupRef> groups;
    std::vector<std::pair<std::string_view, const ObjectAddress*>> byID;
  };

  // Empty until the first build of either kind; "::problem::" from the
  // first problem build on.
  Groups groups;
  // Null until the first base build.
  std::shared_ptr<const TriggerIndex> index;
  // When the last base build was published; none before the first.
  std::optional<Clock::time_point> buildTime;
  // When a trigger last entered or left the problem part (its first build
  // counts as a change); none before that build.
  std::optional<Clock::time_point> problemChanged;
  // The entries of all groups.
  std::int64_t elements = 0;

  std::int64_t GetElementsCount() const { return elements; }
  // A base build has run: until then nothing is known of the trigger
  // subtrees (an empty table means "not read yet", not "no trigger").
  bool Built() const { return buildTime.has_value(); }
  // Unix seconds of the last base build; -62135596800 (the zero time)
  // before the first.
  std::int64_t GetBuildTime() const;
  // The triggers of the default group and the OID groups.
  std::size_t MappedTriggerCount() const { return index ? index->byID.size() : 0; }
  // The entries of the problem part; nothing before its first build.
  std::optional<std::size_t> ProblemCount() const;
  // The object address of a mapped trigger, or the error "oid not found"
  // of kind kNotFound.
  Result<ObjectAddress> GetAddressByTrigger(std::string_view triggerID) const;
  // Its OID template text, base + ".%d." + suffix; the same error.
  Result<std::string> GetOidByTrigger(std::string_view triggerID) const;
  // One group (null when absent).
  GroupRef GetGroup(std::string_view name) const;
  // The names of the groups, in ascending byte order.
  std::vector<std::string> GroupNames() const;
  // The (template text, trigger id) pairs of one group; empty for an absent
  // group.
  std::vector<std::pair<std::string, std::string>> GroupEntries(std::string_view name) const;
  // The /debug/maptable document.
  std::string JSONString() const;
};

// The entries of all groups.
std::int64_t countElements(const MappingSnapshot::Groups& groups);

// RFC 3339 text of t in the process's local zone, with up to nine fractional
// digits (trailing zeros dropped) and "Z" for a zero offset.
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace relvane
