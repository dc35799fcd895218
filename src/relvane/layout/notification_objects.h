// The objects that exist only in notifications (relvaneNotificationObjects
// of RELVANE-MIB, 1.3.6.1.4.1.3043.8.3), each bound with instance .0, and the
// notification OIDs of relvaneNotifications (1.3.6.1.4.1.3043.8.0). They do
// not move with the configured base OIDs.
#pragma once

#include "agentx/value/oid.h"

namespace relvane {

// relvaneNotificationObjects.arc.0
agentx::OID notificationObjectOID(unsigned arc);

// Arcs under relvaneNotificationObjects.
inline constexpr unsigned kEventIdArc = 1;           // relvaneEventId
inline constexpr unsigned kRecoveryEventIdArc = 2;   // relvaneRecoveryEventId
inline constexpr unsigned kAcknowledgedArc = 3;      // relvaneEventAcknowledged
inline constexpr unsigned kSequenceArc = 4;          // relvaneNotificationSequence, Unsigned32
inline constexpr unsigned kFromCallerArc = 5;        // relvaneEventFromCaller, TruthValue
inline constexpr unsigned kOpenProblemsArc = 10;     // relvaneHeartbeatOpenProblems, Gauge32
inline constexpr unsigned kZabbixReachableArc = 11;  // relvaneHeartbeatZabbixReachable, TruthValue
inline constexpr unsigned kLastZabbixReadArc = 12;   // relvaneHeartbeatLastZabbixRead, Unix seconds

// relvaneHeartbeatNotification: relvaneNotifications.3, as OID text.
inline constexpr char kHeartbeatNotificationOID[] = "1.3.6.1.4.1.3043.8.0.3";

}  // namespace relvane
