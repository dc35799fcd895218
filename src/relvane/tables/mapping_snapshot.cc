/*
 * Answers questions about one mapping snapshot and renders it as JSON. Trigger lookups go through
 * the sorted index, group lookups through the map of groups, and both treat a part not built yet
 * as absent. The JSON dump estimates its size, writes the groups in map order and rewrites the
 * finished text last. All of the snapshot's methods are const and rely on the builders having
 * filled the index, the groups and the element count consistently.
 */
#include "relvane/tables/mapping_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "platform/json_writer.h"

namespace relvane {
namespace {

// The same instant as the text below, in Unix seconds: 719162 days of 86400 seconds before 1970.
constexpr std::int64_t kZeroTimeUnix = -62135596800;
constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// Replaces every "%d" by "X", then removes every "::", in place. One pass
// does both: the first replacement never makes or breaks a "::", and both
// only shrink the text.
void rewriteDump(std::string& s) {
  // The write position never passes the read position, so no unread byte is overwritten.
  // "::default::" becomes "default", and of three colons in a row the last one stays.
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
std::size_t estimateGroup(const std::string& name, const MappingSnapshot::Group& group) {
  std::size_t n = name.size() + 8;
  for (const auto& [addr, meta] : group) {
    n += addr.templateSize() + meta.TriggerID.size() + meta.Description.size() + 48;
    for (const auto& h : meta.Hosts) n += h.HostID.size() + h.Name.size() + 28;
  }
  return n;
}

void writeGroup(platform::JSONWriter& w, const MappingSnapshot::Group& group) {
  w.beginObject();
  std::string tmpl;  // one buffer for every key
  for (const auto& [addr, meta] : group) {
    // appendTemplate adds to the buffer, so without the clear each key would also carry the ones
    // before it.
    tmpl.clear();
    addr.appendTemplate(tmpl);
    w.key(tmpl).beginObject().key("TriggerID").string(meta.TriggerID).key("Hosts");
    // A trigger without hosts is written as null, not as an empty array.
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
  // Rounding down rather than toward zero keeps the fraction non-negative before 1970 too: -0.25 s
  // splits into second -1 and 750000000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm lt{};
  localtime_r(&tt, &lt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900, lt.tm_mon + 1,
                                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", trimmed to "005".
    // The check for zero above ensures that a digit is left after trimming.
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that hours and minutes divide as positive numbers: -12600
    // gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

// Each group pointer must be non-null. A trigger held by both an OID group and the problem group
// counts twice.
std::int64_t countElements(const MappingSnapshot::Groups& groups) {
  std::int64_t n = 0;
  for (const auto& [name, g] : groups) n += static_cast<std::int64_t>(g->size());
  return n;
}

std::int64_t MappingSnapshot::GetBuildTime() const {
  if (!buildTime) return kZeroTimeUnix;
  return std::chrono::floor<std::chrono::seconds>(*buildTime).time_since_epoch().count();
}

// An existing but empty problem group gives 0, which is distinct from no value.
std::optional<std::size_t> MappingSnapshot::ProblemCount() const {
  auto group = GetGroup(kProblemGroup);
  if (!group) return std::nullopt;
  return group->size();
}

// The binary search needs the byte order the base build sorted by, in which "10" comes before "9".
// Triggers found only in the problem group are not in the index, and a null index gives the same
// error as an unknown id.
Result<ObjectAddress> MappingSnapshot::GetAddressByTrigger(std::string_view triggerID) const {
  if (index) {
    const auto& byID = index->byID;
    auto it = std::lower_bound(byID.begin(), byID.end(), triggerID,
                               [](const auto& line, std::string_view id) { return line.first < id; });
    if (it != byID.end() && it->first == triggerID) return *it->second;
  }
  return fail(Error("oid not found", ErrorKind::kNotFound));
}

Result<std::string> MappingSnapshot::GetOidByTrigger(std::string_view triggerID) const {
  auto addr = GetAddressByTrigger(triggerID);
  if (!addr) return fail(std::move(addr.error()));
  return addr->templateText();
}

// The returned reference shares ownership, so the group stays valid even after the snapshot is
// gone.
MappingSnapshot::GroupRef MappingSnapshot::GetGroup(std::string_view name) const {
  auto it = groups.find(name);
  return it == groups.end() ? nullptr : it->second;
}

std::vector<std::string> MappingSnapshot::GroupNames() const {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& [name, g] : groups) out.push_back(name);
  return out;
}

std::vector<std::pair<std::string, std::string>> MappingSnapshot::GroupEntries(std::string_view name) const {
  std::vector<std::pair<std::string, std::string>> out;
  GroupRef group = GetGroup(name);
  if (!group) return out;
  out.reserve(group->size());
  for (const auto& [addr, meta] : *group) out.emplace_back(addr.templateText(), meta.TriggerID);
  return out;
}

std::string MappingSnapshot::JSONString() const {
  std::size_t estimate = 128;
  for (const auto& [name, group] : groups) estimate += estimateGroup(name, *group);
  platform::JSONWriter w;
  // The extra sixteenth leaves room for what the estimate omits, such as escapes: 1600 bytes
  // reserve 1700.
  w.reserve(estimate + estimate / 16);
  w.beginObject().key("BuildTime").string(buildTime ? formatRFC3339Local(*buildTime) : kZeroTimeText);
  w.key("Data");
  if (groups.empty()) {
    // No build of either kind yet.
    w.null();
  } else {
    w.beginObject();
    for (const auto& [name, group] : groups) {
      w.key(name);
      writeGroup(w, *group);
    }
    w.endObject();
  }
  // Written from the stored count, not recounted, so a builder that changes the groups must update
  // it.
  w.key("Elements").integer(elements).endObject();

  std::string out = w.take();
  // Runs on the finished text, so it reaches group names, templates and descriptions alike. The
  // colon between a key and its value follows a quote and is never part of a pair.
  rewriteDump(out);
  return out;
}

}  // namespace relvane
