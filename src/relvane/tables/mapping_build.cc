#include "relvane/tables/mapping_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/config/go_text.h"
#include "platform/log.h"
#include "relvane/values/decimal.h"

namespace relvane {
namespace {

using Group = MappingSnapshot::Group;

// Tag values and ids come from Zabbix users: keep them from splitting lines.
std::string esc(std::string_view s) { return platform::escapeControl(s); }

std::string invalidSuffix(const std::string& id, std::string_view suffix) {
  return fmt::format("Warning: trigger {} have invalid OIDSuffix: {}\n", esc(id), esc(suffix));
}

// The last tag wins; a second tag is most often a template's and the
// trigger's own, so say which one is served.
std::string severalSuffixes(const zabbix::Trigger& t, std::string_view used) {
  std::string values;
  for (const auto& tag : t.Tags) {
    if (tag.Name != "OIDSuffix") continue;
    if (!values.empty()) values += ", ";
    values += platform::config::goQuote(tag.Value);
  }
  return fmt::format("Warning: trigger {} has several OIDSuffix tags ({}): using the last, {}\n", esc(t.TriggerID),
                     values, platform::config::goQuote(used));
}

std::string displayOID(std::string_view base, std::string_view suffix) {
  std::string out;
  out.reserve(base.size() + suffix.size() + 3);
  out.append(base).append(".X.").append(suffix);
  return out;
}

Meta makeMeta(const zabbix::Trigger& t) {
  Meta m;
  m.TriggerID = t.TriggerID;
  m.Hosts.reserve(t.Hosts.size());
  for (const auto& h : t.Hosts) m.Hosts.push_back(Host{h.HostID, h.Hostname});
  m.Description = t.Description;
  return m;
}

// The same, taking the texts over from a record the build owns.
Meta makeMeta(zabbix::Trigger&& t) {
  Meta m;
  m.TriggerID = std::move(t.TriggerID);
  m.Hosts.reserve(t.Hosts.size());
  for (auto& h : t.Hosts) m.Hosts.push_back(Host{std::move(h.HostID), std::move(h.Hostname)});
  m.Description = std::move(t.Description);
  return m;
}

// Step one of placing a trigger: base and suffix parsed into its address,
// which needs a valid base (null when not) and a suffix that is an OID (the
// suffix passed parseDecimal, so it is one sub-identifier then). Warns when
// they are not.
std::optional<ObjectAddress> placeOID(const zabbix::Trigger& t, const ObjectBaseRef& base, std::string_view baseText,
                                      std::string_view suffix, std::vector<std::string>& warnings) {
  if (base) {
    if (auto addr = ObjectAddress::make(base, suffix)) return std::move(*addr);
  }
  warnings.push_back(
      fmt::format("Warning: trigger {} have invalid OID: {}\n", esc(t.TriggerID), esc(displayOID(baseText, suffix))));
  return std::nullopt;
}

// Step two: store the entry unless the group holds its address already (the
// first trigger keeps it). Returns the stored entry, or null.
// A record passed as an rvalue gives its texts to the entry.
template <class TriggerRecord>
const Group::value_type* insertEntry(Group& group, TriggerRecord&& t, ObjectAddress addr,
                                     std::vector<std::string>& warnings) {
  auto [it, inserted] = group.try_emplace(std::move(addr));
  if (!inserted) {
    warnings.push_back(fmt::format("Warning: triggers {} and {} have identical OID: {} \n", esc(it->second.TriggerID),
                                   esc(t.TriggerID), esc(displayOID(it->first.baseText(), it->first.suffixText()))));
    return nullptr;
  }
  it->second = makeMeta(std::forward<TriggerRecord>(t));
  return &*it;
}

// The same addresses are the same triggers: the problem part keys its
// entries by trigger id.
bool sameTriggers(const Group& a, const Group& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.second.TriggerID == y.second.TriggerID;
         });
}

}  // namespace

BasePart buildBasePart(std::vector<zabbix::Trigger> triggers, const std::map<std::string, std::string>& oidGroups,
                       const std::string& baseOID) {
  BasePart out;
  std::map<std::string, std::shared_ptr<Group>> building;
  building.emplace(kDefaultGroup, std::make_shared<Group>());
  auto index = std::make_shared<MappingSnapshot::TriggerIndex>();
  index->byID.reserve(triggers.size());
  std::map<std::string_view, ObjectBaseRef> bases;  // few distinct bases, parsed once; null when invalid

  std::vector<std::string_view> groupNames;
  for (auto& t : triggers) {
    // Each record is freed once placed, so the new table grows into the
    // memory the answer gave back rather than beside the whole answer.
    struct Release {
      zabbix::Trigger& t;
      ~Release() { t = zabbix::Trigger{}; }
    } release{t};
    std::string_view suffix;
    std::size_t suffixTags = 0;
    groupNames.clear();
    for (const auto& tag : t.Tags) {
      if (tag.Name == "OIDSuffix") {
        suffix = tag.Value;
        ++suffixTags;
      } else if (tag.Name == "OIDGroup") {
        groupNames.push_back(tag.Value);
      }
    }
    if (suffixTags > 1) out.warnings.push_back(severalSuffixes(t, suffix));
    if (suffix.empty()) continue;
    if (!parseDecimal(suffix)) {
      out.warnings.push_back(invalidSuffix(t.TriggerID, suffix));
      continue;
    }

    std::string_view groupName = kDefaultGroup;
    std::string_view base = baseOID;
    if (!groupNames.empty()) {
      if (groupNames.size() > 1) {
        std::sort(groupNames.begin(), groupNames.end());
        out.warnings.push_back(fmt::format("Warning: multiple OIDGroups are defined for trigger {}\n", esc(t.TriggerID)));
      }
      auto it = oidGroups.find(std::string(groupNames.front()));
      if (it != oidGroups.end()) {
        groupName = it->first;
        base = it->second;
      }
    }

    auto [bv, fresh] = bases.try_emplace(base);
    if (fresh) {
      if (auto parsed = parseObjectBase(base)) bv->second = std::move(*parsed);
    }
    auto addr = placeOID(t, bv->second, base, suffix, out.warnings);
    if (!addr) continue;
    auto& group = building[std::string(groupName)];
    if (!group) group = std::make_shared<Group>();
    if (const auto* entry = insertEntry(*group, std::move(t), std::move(*addr), out.warnings))
      index->byID.emplace_back(entry->second.TriggerID, &entry->first);
  }

  // A trigger placed twice (same id in two groups) keeps its last address.
  auto& byID = index->byID;
  std::stable_sort(byID.begin(), byID.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(byID.rbegin(), byID.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  byID.erase(byID.begin(), last.base());

  for (auto& [name, g] : building) {
    index->groups.push_back(g);
    out.groups.emplace(name, std::move(g));
  }
  out.index = std::move(index);
  return out;
}

ProblemPart buildProblemPart(const std::vector<zabbix::Trigger>& triggers, const Snmp& snmp,
                             const std::vector<zabbix::Event>& problems) {
  ProblemPart out;
  // The latest open problem of each trigger: a trigger may have several
  // when its problems do not close one another (multiple problem events).
  std::unordered_map<std::string_view, const zabbix::Event*> latest;
  for (const auto& e : problems) {
    auto [it, fresh] = latest.try_emplace(e.ObjectID, &e);
    if (!fresh && (e.Clock > it->second->Clock ||
                   (e.Clock == it->second->Clock && (e.EventID.size() > it->second->EventID.size() ||
                                                     (e.EventID.size() == it->second->EventID.size() &&
                                                      e.EventID > it->second->EventID)))))
      it->second = &e;
  }
  auto group = std::make_shared<Group>();
  const std::string& base = snmp.ProblemBaseOID;
  const std::string& filter = snmp.ProblemTagFilter;
  ObjectBaseRef parsedBase;  // null when invalid
  if (auto parsed = parseObjectBase(base)) parsedBase = std::move(*parsed);
  for (const auto& t : triggers) {
    if (t.AlarmState == 0) continue;
    if (t.Severity < snmp.ProblemMinSeverity) continue;
    if (!filter.empty() &&
        std::none_of(t.Tags.begin(), t.Tags.end(), [&](const zabbix::Tag& tag) { return tag.Name == filter; }))
      continue;
    if (t.TriggerID.empty()) continue;
    if (!parseDecimal(t.TriggerID)) {
      out.warnings.push_back(invalidSuffix(t.TriggerID, t.TriggerID));
      continue;
    }
    auto addr = placeOID(t, parsedBase, base, t.TriggerID, out.warnings);
    if (!addr) continue;
    insertEntry(*group, t, std::move(*addr), out.warnings);
  }
  for (auto& [addr, meta] : *group) {
    if (auto ev = latest.find(meta.TriggerID); ev != latest.end()) {
      const zabbix::Event& e = *ev->second;
      meta.Event = std::make_shared<const ProblemEvent>(ProblemEvent{e.EventID, e.Clock, e.Severity, e.Acknowledged});
    }
  }
  out.group = std::move(group);
  return out;
}

MappingSnapshot withBasePart(const MappingSnapshot& current, BasePart part, MappingSnapshot::Clock::time_point at) {
  MappingSnapshot next;
  next.groups = std::move(part.groups);
  if (auto problems = current.GetGroup(kProblemGroup)) next.groups.emplace(kProblemGroup, std::move(problems));
  next.index = std::move(part.index);
  next.buildTime = at;
  next.problemChanged = current.problemChanged;
  next.elements = countElements(next.groups);
  return next;
}

MappingSnapshot withProblemPart(const MappingSnapshot& current, MappingSnapshot::GroupRef group,
                                MappingSnapshot::Clock::time_point at) {
  MappingSnapshot next = current;
  auto before = current.GetGroup(kProblemGroup);
  if (!before || !sameTriggers(*before, *group)) next.problemChanged = at;
  next.groups.insert_or_assign(kProblemGroup, std::move(group));
  next.elements = countElements(next.groups);
  return next;
}

}  // namespace relvane
