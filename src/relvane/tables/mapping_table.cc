#include "relvane/tables/mapping_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/config/go_text.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "relvane/values/decimal.h"

namespace relvane {
namespace {

constexpr std::int64_t kZeroTimeUnix = -62135596800;
constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// Tag values and ids come from Zabbix users: keep them from splitting lines.
std::string esc(std::string_view s) { return platform::escapeControl(s); }

void warnInvalidSuffix(const std::string& id, std::string_view suffix) {
  platform::logLine(fmt::format("Warning: trigger {} have invalid OIDSuffix: {}\n", esc(id), esc(suffix)));
}

// The last tag wins; a second tag is most often a template's and the
// trigger's own, so say which one is served.
void warnSeveralSuffixes(const zabbix::Trigger& t, std::string_view used) {
  std::string values;
  for (const auto& tag : t.Tags) {
    if (tag.Name != "OIDSuffix") continue;
    if (!values.empty()) values += ", ";
    values += platform::config::goQuote(tag.Value);
  }
  platform::logLine(fmt::format("Warning: trigger {} has several OIDSuffix tags ({}): using the last, {}\n",
                                esc(t.TriggerID), values, platform::config::goQuote(used)));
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
                                      std::string_view suffix) {
  if (base) {
    if (auto addr = ObjectAddress::make(base, suffix)) return std::move(*addr);
  }
  platform::logLine(fmt::format("Warning: trigger {} have invalid OID: {}\n", esc(t.TriggerID),
                                esc(displayOID(baseText, suffix))));
  return std::nullopt;
}

// Step two: store the entry unless the group holds its address already (the
// first trigger keeps it). Returns the stored entry, or null.
// A record passed as an rvalue gives its texts to the entry.
template <class TriggerRecord>
const MappingTable::Group::value_type* insertEntry(MappingTable::Group& group, TriggerRecord&& t,
                                                   ObjectAddress addr) {
  auto [it, inserted] = group.try_emplace(std::move(addr));
  if (!inserted) {
    platform::logLine(fmt::format("Warning: triggers {} and {} have identical OID: {} \n",
                                  esc(it->second.TriggerID), esc(t.TriggerID),
                                  esc(displayOID(it->first.baseText(), it->first.suffixText()))));
    return nullptr;
  }
  it->second = makeMeta(std::forward<TriggerRecord>(t));
  return &*it;
}

// Replaces every "%d" by "X", then removes every "::", in place. One pass
// does both: the first replacement never makes or breaks a "::", and both
// only shrink the text.
void rewriteDump(std::string& s) {
  std::size_t out = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (i + 1 < n && s[i] == '%' && s[i + 1] == 'd') {
      s[out++] = 'X';
      i += 2;
    } else if (i + 1 < n && s[i] == ':' && s[i + 1] == ':') {
      i += 2;
    } else {
      s[out++] = s[i++];
    }
  }
  s.resize(out);
}

// Bytes the group will take in the dump, escapes aside.
std::size_t estimateGroup(const std::string& name, const MappingTable::Group& group) {
  std::size_t n = name.size() + 8;
  for (const auto& [addr, meta] : group) {
    n += addr.templateSize() + meta.TriggerID.size() + meta.Description.size() + 48;
    for (const auto& h : meta.Hosts) n += h.HostID.size() + h.Name.size() + 28;
  }
  return n;
}

void writeGroup(platform::JSONWriter& w, const MappingTable::Group& group) {
  w.beginObject();
  std::string tmpl;  // one buffer for every key
  for (const auto& [addr, meta] : group) {
    tmpl.clear();
    addr.appendTemplate(tmpl);
    w.key(tmpl).beginObject().key("TriggerID").string(meta.TriggerID).key("Hosts");
    if (meta.Hosts.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (const auto& h : meta.Hosts) {
        w.beginObject().key("HostID").string(h.HostID).key("Name").string(h.Name).endObject();
      }
      w.endArray();
    }
    w.key("Description").string(meta.Description).endObject();
  }
  w.endObject();
}

}  // namespace

std::string formatRFC3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm lt{};
  localtime_r(&tt, &lt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900, lt.tm_mon + 1,
                                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

MappingTable::MappingTable(WallClock now) : now_(std::move(now)) {}

void MappingTable::Rebuild(std::vector<zabbix::Trigger> triggers,
                           const std::map<std::string, std::string>& oidGroups,
                           const std::string& baseOID) {
  // Built aside, without the table lock, so readers never wait for a large
  // build; the lock is held only to install the result.
  std::map<std::string, std::shared_ptr<Group>> building;
  building.emplace(kDefaultGroup, std::make_shared<Group>());
  auto index = std::make_shared<TriggerIndex>();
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
    if (suffixTags > 1) warnSeveralSuffixes(t, suffix);
    if (suffix.empty()) continue;
    if (!parseDecimal(suffix)) {
      warnInvalidSuffix(t.TriggerID, suffix);
      continue;
    }

    std::string_view groupName = kDefaultGroup;
    std::string_view base = baseOID;
    if (!groupNames.empty()) {
      if (groupNames.size() > 1) {
        std::sort(groupNames.begin(), groupNames.end());
        platform::logLine(
            fmt::format("Warning: multiple OIDGroups are defined for trigger {}\n", esc(t.TriggerID)));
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
    auto addr = placeOID(t, bv->second, base, suffix);
    if (!addr) continue;
    auto& group = building[std::string(groupName)];
    if (!group) group = std::make_shared<Group>();
    if (const auto* entry = insertEntry(*group, std::move(t), std::move(*addr)))
      index->byID.emplace_back(entry->second.TriggerID, &entry->first);
  }

  // A trigger placed twice (same id in two groups) keeps its last address.
  auto& byID = index->byID;
  std::stable_sort(byID.begin(), byID.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(byID.rbegin(), byID.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  byID.erase(byID.begin(), last.base());

  auto groups = std::make_shared<Groups>();
  for (auto& [name, g] : building) {
    index->groups.push_back(g);
    groups->emplace(name, std::move(g));
  }
  // The replaced maps are freed after the lock is released.
  std::shared_ptr<const Groups> oldGroups;
  std::shared_ptr<const TriggerIndex> oldIndex;
  std::lock_guard lock(mu_);
  buildTime_ = now_();
  built_ = true;
  // The problem part is what the last problem answer said; a base build
  // learns nothing about problems, so it keeps it.
  if (oids_) {
    if (auto it = oids_->find(kProblemGroup); it != oids_->end()) groups->emplace(it->first, it->second);
  }
  oldGroups = std::exchange(oids_, std::move(groups));
  oldIndex = triggers_.exchange(std::move(index));
  refreshElementCountLocked();
}

void MappingTable::RebuildProblemTriggers(const std::vector<zabbix::Trigger>& triggers, const Snmp& snmp,
                                          const std::vector<zabbix::Event>& problems) {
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
  std::shared_ptr<const Groups> oldGroups;  // freed after the lock is released
  std::lock_guard lock(mu_);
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
      warnInvalidSuffix(t.TriggerID, t.TriggerID);
      continue;
    }
    auto addr = placeOID(t, parsedBase, base, t.TriggerID);
    if (!addr) continue;
    insertEntry(*group, t, std::move(*addr));
  }
  for (auto& [addr, meta] : *group) {
    if (auto ev = latest.find(meta.TriggerID); ev != latest.end()) {
      const zabbix::Event& e = *ev->second;
      meta.Event = std::make_shared<const ProblemEvent>(ProblemEvent{e.EventID, e.Clock, e.Severity, e.Acknowledged});
    }
  }
  auto groups = oids_ ? std::make_shared<Groups>(*oids_) : std::make_shared<Groups>();
  const Group* before = nullptr;
  if (oids_) {
    if (auto it = oids_->find(kProblemGroup); it != oids_->end()) before = it->second.get();
  }
  // The same addresses are the same triggers: the problem part keys its
  // entries by trigger id.
  auto sameKeys = [](const Group& a, const Group& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.second.TriggerID == y.second.TriggerID; });
  };
  if (before == nullptr || !sameKeys(*before, *group)) problemChanged_ = now_();
  (*groups)[kProblemGroup] = std::move(group);
  oldGroups = std::exchange(oids_, std::move(groups));
  refreshElementCountLocked();
}

std::size_t MappingTable::MappedTriggerCount() const {
  auto index = triggers_.load();
  return index ? index->byID.size() : 0;
}

std::optional<std::size_t> MappingTable::ProblemCount() const {
  std::lock_guard lock(mu_);
  if (!oids_) return std::nullopt;
  auto it = oids_->find(kProblemGroup);
  if (it == oids_->end()) return std::nullopt;
  return it->second->size();
}

std::chrono::system_clock::time_point MappingTable::ProblemChangeTime() const {
  std::lock_guard lock(mu_);
  return problemChanged_;
}

void MappingTable::refreshElementCountLocked() {
  std::int64_t n = 0;
  if (oids_) {
    for (const auto& [name, g] : *oids_) n += static_cast<std::int64_t>(g->size());
  }
  elements_ = n;
}

void MappingTable::RefreshElementCount() {
  std::lock_guard lock(mu_);
  refreshElementCountLocked();
}

std::int64_t MappingTable::GetElementsCount() const {
  std::lock_guard lock(mu_);
  return elements_;
}

bool MappingTable::Built() const {
  std::lock_guard lock(mu_);
  return built_;
}

std::int64_t MappingTable::GetBuildTime() const {
  std::lock_guard lock(mu_);
  if (!built_) return kZeroTimeUnix;
  return std::chrono::floor<std::chrono::seconds>(buildTime_).time_since_epoch().count();
}

Result<ObjectAddress> MappingTable::GetAddressByTrigger(const std::string& triggerID) const {
  auto index = triggers_.load();
  if (index) {
    const auto& byID = index->byID;
    auto it = std::lower_bound(byID.begin(), byID.end(), triggerID,
                               [](const auto& line, const std::string& id) { return line.first < id; });
    if (it != byID.end() && it->first == triggerID) return *it->second;
  }
  return fail(Error("oid not found", ErrorKind::kNotFound));
}

Result<std::string> MappingTable::GetOidByTrigger(const std::string& triggerID) const {
  auto addr = GetAddressByTrigger(triggerID);
  if (!addr) return fail(std::move(addr.error()));
  return addr->templateText();
}

MappingTable::GroupRef MappingTable::GetGroup(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (!oids_) return nullptr;
  auto it = oids_->find(name);
  return it == oids_->end() ? nullptr : it->second;
}

std::vector<std::string> MappingTable::GroupNames() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  if (!oids_) return out;
  for (const auto& [name, g] : *oids_) out.push_back(name);
  return out;
}

std::vector<std::pair<std::string, std::string>> MappingTable::GroupEntries(const std::string& name) const {
  std::vector<std::pair<std::string, std::string>> out;
  GroupRef group = GetGroup(name);
  if (!group) return out;
  out.reserve(group->size());
  for (const auto& [addr, meta] : *group) out.emplace_back(addr.templateText(), meta.TriggerID);
  return out;
}

std::string MappingTable::JSONString() const {
  // A consistent snapshot under the lock; the groups are immutable, so the
  // encoding itself need not block the builds.
  bool built;
  std::chrono::system_clock::time_point buildTime;
  std::shared_ptr<const Groups> oids;
  std::int64_t elements;
  {
    std::lock_guard lock(mu_);
    built = built_;
    buildTime = buildTime_;
    oids = oids_;
    elements = elements_;
  }

  std::size_t estimate = 128;
  if (oids) {
    for (const auto& [name, group] : *oids) estimate += estimateGroup(name, *group);
  }
  platform::JSONWriter w;
  w.reserve(estimate + estimate / 16);
  w.beginObject().key("BuildTime").string(built ? formatRFC3339Local(buildTime) : kZeroTimeText);
  w.key("Data");
  if (!oids) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [name, group] : *oids) {
      w.key(name);
      writeGroup(w, *group);
    }
    w.endObject();
  }
  w.key("Elements").integer(elements).endObject();

  std::string out = w.take();
  rewriteDump(out);
  return out;
}

}  // namespace relvane
