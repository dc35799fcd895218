// The status subtree ("::status::", SNMP.StatusBaseOID): the daemon's own
// health as scalars at base.N.0 and the notification log as a table at
// base.10, both answered from memory, never through a Zabbix call.
//
//   base.1.0  relvaneStatusZabbixReachable      TruthValue: 1 true, 2 false
//   base.2.0  relvaneStatusLastZabbixRead       Unsigned32, Unix seconds; 0 never
//   base.3.0  relvaneStatusLastBaseBuild        Unsigned32, Unix seconds; 0 never
//   base.4.0  relvaneStatusMappedTriggers       Gauge32
//   base.5.0  relvaneStatusOpenProblems         Gauge32; absent without a problem part
//   base.6.0  relvaneStatusAlarmListChanged     Unsigned32, Unix seconds; 0 never
//   base.7.0  relvaneStatusLastSequence         Unsigned32
//   base.8.0  relvaneStatusNotificationsSent    Counter32
//   base.9.0  relvaneStatusNotificationsFailed  Counter32
//   base.10.1.C.S  relvaneNotificationLogEntry column C of the notification
//                  numbered S: 2 time, 3 snmpTrapOID, 4 trigger id, 5 event
//                  id, 6 value, 7 severity, 8 taken (TruthValue). Column 1,
//                  the index, is not served; an absent value (a heartbeat
//                  names no trigger) leaves its cell out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "agentx/handler.h"
#include "agentx/value/oid.h"
#include "relvane/traps/notification_log.h"

namespace relvane {

inline constexpr char kStatusGroup[] = "::status::";

// What the scalars say, read when a request asks.
struct StatusFigures {
  bool zabbixReachable = false;
  std::int64_t lastZabbixRead = 0;  // Unix seconds; 0: never
  std::int64_t lastBaseBuild = 0;
  std::uint64_t mappedTriggers = 0;
  std::optional<std::uint64_t> openProblems;
  std::int64_t alarmListChanged = 0;
  std::uint32_t lastSequence = 0;
  std::uint64_t notificationsSent = 0, notificationsFailed = 0;
};

// The arcs of the scalars and of the table under the base.
enum StatusArc : std::uint32_t {
  kStatusZabbixReachable = 1,
  kStatusLastZabbixRead,
  kStatusLastBaseBuild,
  kStatusMappedTriggers,
  kStatusOpenProblems,
  kStatusAlarmListChanged,
  kStatusLastSequence,
  kStatusNotificationsSent,
  kStatusNotificationsFailed,
  kStatusNotificationLogTable,
};

class StatusSubtree final : public agentx::Handler {
 public:
  // figures and the log outlive the subtree; figures is called once per
  // request varbind and must not block.
  StatusSubtree(agentx::OID base, std::function<StatusFigures()> figures, const NotificationLog& log);

  Status Get(const agentx::OID& requested, const agentx::pdu::Header& header, agentx::Answer& answer) override;
  Status GetNext(const agentx::OID& from, bool include, const agentx::OID& to, const agentx::pdu::Header& header,
                 agentx::Answer& answer) override;

 private:
  // The object at or after `from` (strictly after unless include); false
  // when there is none.
  bool find(const agentx::OID& from, bool include, agentx::Answer& answer) const;

  agentx::OID base_;
  std::function<StatusFigures()> figures_;
  const NotificationLog& log_;
};

}  // namespace relvane
