/*
 * Serves status figures and a table of logged notifications as SNMP objects below one base OID.
 * Scalars sit at base.arc.0 and table cells at base.table.1.column.sequence; values are worked out
 * per request from the figures callback and the log's rows. Get takes an OID apart to reach one
 * object, while GetNext has find() try candidates in OID order and then applies the upper bound.
 * Both share scalar() and cell(), and an answer whose Name stays empty means that nothing was
 * found.
 */
#include "relvane/serve/status_subtree.h"

#include <algorithm>
#include <limits>

namespace relvane {

namespace pdu = agentx::pdu;

namespace {

constexpr std::uint32_t kLogEntry = 1;
constexpr std::uint32_t kFirstLogColumn = 2;  // 1 is the index, not served
// find() walks up to this column and cell() holds a case for each, so a new column has to be added
// in both places.
constexpr std::uint32_t kLastLogColumn = 8;

std::uint32_t unixSeconds(std::int64_t s) {
  if (s <= 0) return 0;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

// Stops at 4294967295 instead of wrapping, unlike the counters in scalar(): 4294967297 stays at
// the maximum here, but would show as 1 there.
std::uint32_t gauge(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// SNMP's TruthValue encoding, where false is 2 and not 0.
std::int32_t truth(bool b) { return b ? 1 : 2; }

agentx::OID child(const agentx::OID& base, std::initializer_list<std::uint32_t> arcs) {
  agentx::OID oid = base;
  oid.ids().insert(oid.ids().end(), arcs);
  return oid;
}

bool hasPrefix(const agentx::OID& oid, const agentx::OID& prefix) {
  // The size test must come first: std::equal reads as many sub-identifiers from oid as prefix
  // has.
  return oid.size() >= prefix.size() && std::equal(prefix.ids().begin(), prefix.ids().end(), oid.ids().begin());
}

// The scalar with this arc, if it has a value.
bool scalar(std::uint32_t arc, const StatusFigures& f, agentx::Answer& a) {
  // Each path that returns false does so before writing to the answer, so find() can go on to the
  // next arc with the same one.
  switch (arc) {
    case kStatusZabbixReachable:
      a.Type = pdu::VariableTypeInteger;
      a.Value = truth(f.zabbixReachable);
      return true;
    case kStatusLastZabbixRead:
      a.Type = pdu::VariableTypeGauge32;
      a.Value = unixSeconds(f.lastZabbixRead);
      return true;
    case kStatusLastBaseBuild:
      a.Type = pdu::VariableTypeGauge32;
      a.Value = unixSeconds(f.lastBaseBuild);
      return true;
    case kStatusMappedTriggers:
      a.Type = pdu::VariableTypeGauge32;
      a.Value = gauge(f.mappedTriggers);
      return true;
    case kStatusOpenProblems:
      // An unset count leaves the object absent, so a manager can tell it from zero open problems.
      if (!f.openProblems) return false;
      a.Type = pdu::VariableTypeGauge32;
      a.Value = gauge(*f.openProblems);
      return true;
    case kStatusAlarmListChanged:
      a.Type = pdu::VariableTypeGauge32;
      a.Value = unixSeconds(f.alarmListChanged);
      return true;
    case kStatusLastSequence:
      a.Type = pdu::VariableTypeGauge32;
      a.Value = f.lastSequence;
      return true;
    case kStatusNotificationsSent:
      a.Type = pdu::VariableTypeCounter32;
      a.Value = static_cast<std::uint32_t>(f.notificationsSent);  // a counter wraps
      return true;
    case kStatusNotificationsFailed:
      a.Type = pdu::VariableTypeCounter32;
      a.Value = static_cast<std::uint32_t>(f.notificationsFailed);
      return true;
    default:
      return false;
  }
}

// The cell of a logged notification in a column, if it has a value.
bool cell(std::uint32_t column, const LoggedNotification& n, agentx::Answer& a) {
  switch (column) {
    case 2:
      a.Type = pdu::VariableTypeGauge32;
      a.Value = unixSeconds(n.time);
      return true;
    case 3:
      if (!agentx::ParseOID(n.trapOID)) return false;
      a.Type = pdu::VariableTypeObjectIdentifier;
      a.Value = n.trapOID;
      return true;
    case 4:
      a.Type = pdu::VariableTypeOctetString;
      a.Value = n.triggerID;
      return true;
    case 5:
      a.Type = pdu::VariableTypeOctetString;
      a.Value = n.eventID;
      return true;
    case 6:
      if (!n.value) return false;
      a.Type = pdu::VariableTypeInteger;
      a.Value = *n.value;
      return true;
    case 7:
      if (!n.severity) return false;
      a.Type = pdu::VariableTypeInteger;
      a.Value = *n.severity;
      return true;
    case 8:
      a.Type = pdu::VariableTypeInteger;
      a.Value = truth(n.taken);
      return true;
    default:
      return false;
  }
}

}  // namespace

StatusSubtree::StatusSubtree(agentx::OID base, std::function<StatusFigures()> figures, const NotificationLog& log)
    : base_(std::move(base)), figures_(std::move(figures)), log_(log) {}

Status StatusSubtree::Get(const agentx::OID& requested, const pdu::Header&, agentx::Answer& answer) {
  if (!hasPrefix(requested, base_)) return {};
  const auto& ids = requested.ids();
  const std::size_t b = base_.size();
  // A scalar lies exactly two sub-identifiers past the base, the second being 0. The size test
  // also keeps the ids[] reads in range.
  if (requested.size() == b + 2 && ids[b + 1] == 0 && ids[b] != kStatusNotificationLogTable) {
    if (scalar(ids[b], figures_(), answer)) answer.Name = requested;
    return {};
  }
  if (requested.size() == b + 4 && ids[b] == kStatusNotificationLogTable && ids[b + 1] == kLogEntry) {
    auto rows = log_.rows();
    const std::uint32_t seq = ids[b + 3];
    // The binary search needs the rows in ascending sequence order. It may land on the next higher
    // sequence, hence the equality test before the cell is used.
    auto it = std::lower_bound(rows->begin(), rows->end(), seq,
                               [](const LoggedNotification& n, std::uint32_t s) { return n.sequence < s; });
    if (it != rows->end() && it->sequence == seq && cell(ids[b + 2], *it, answer)) answer.Name = requested;
  }
  return {};
}

bool StatusSubtree::find(const agentx::OID& from, bool include, agentx::Answer& answer) const {
  auto after = [&](const agentx::OID& oid) { return include ? oid >= from : oid > from; };
  // Taken once, so the scalars tried in one search come from the same set of figures.
  const StatusFigures f = figures_();
  for (std::uint32_t arc = kStatusZabbixReachable; arc < kStatusNotificationLogTable; ++arc) {
    agentx::OID oid = child(base_, {arc, 0});
    if (after(oid) && scalar(arc, f, answer)) {
      answer.Name = std::move(oid);
      return true;
    }
  }
  auto rows = log_.rows();
  // The column precedes the sequence in a cell's OID, so the walk goes through all rows of one
  // column before the next.
  for (std::uint32_t column = kFirstLogColumn; column <= kLastLogColumn; ++column) {
    const agentx::OID prefix = child(base_, {kStatusNotificationLogTable, kLogEntry, column});
    std::size_t start = 0;
    if (hasPrefix(from, prefix) && from.size() > prefix.size()) {
      const std::uint32_t s = from[prefix.size()];
      auto it = std::lower_bound(rows->begin(), rows->end(), s,
                                 [](const LoggedNotification& n, std::uint32_t v) { return n.sequence < v; });
      // With rows 5 and 8, a start at sequence 5 without include skips to 8, as does a start at 6.
      // A longer OID such as 5.0 already lies after row 5, so that row is skipped even with
      // include.
      start = static_cast<std::size_t>(it - rows->begin());
      // The row at s itself only when asked for exactly and included.
      if (it != rows->end() && it->sequence == s && !(include && from.size() == prefix.size() + 1)) ++start;
    } else if (!hasPrefix(from, prefix) && from > prefix) {
      continue;  // the whole column lies before from
    }
    for (std::size_t i = start; i < rows->size(); ++i) {
      if (cell(column, (*rows)[i], answer)) {
        answer.Name = child(prefix, {(*rows)[i].sequence});
        return true;
      }
    }
  }
  return false;
}

Status StatusSubtree::GetNext(const agentx::OID& from, bool include, const agentx::OID& to, const pdu::Header&,
                              agentx::Answer& answer) {
  // find() yields the lowest object with a value, so if that one reaches the bound, no other can
  // lie below it. clear() then also drops the type and value already written.
  if (!find(from, include, answer) || (!to.empty() && answer.Name >= to)) answer.clear();
  return {};
}

}  // namespace relvane
