// The object layout: which fields each kind of object has, what each field
// answers, and which fields a notification carries. Every field number of
// the daemon is written here.
//
// A trigger of the default group or an OID group has fields 1 (its OID
// suffix) to 12; a problem trigger fields 2, 4, 5, 9, 10, 11 and 12; a host
// group fields 1 (its OID suffix) to 9. Fields 11 and 12 hold what 2 and 9
// cannot: the trigger id in full, as decimal text, and the last change as an
// unsigned count that lasts past 2038. 2 and 9 stay for the rules that read
// them. An object's field F is served at
// base.F.suffix (see object_address.h).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relvane {

// Field 1 of a trigger or a host group: its OID suffix, as an integer.
inline constexpr int kSuffixField = 1;

// The field of params[0] in the lists below: the first after the suffix.
inline constexpr int kFirstParamField = 2;

// Params of trigger fields 2..12, in field order.
extern const std::vector<std::string> triggerParams;
// Params of host-group fields 2..9, in field order.
extern const std::vector<std::string> hostgroupParams;
// Field number -> param of the problem subtree.
const std::map<int, std::string>& problemParams();

// Fields of the problem subtree only, from the open problem's event that
// the problem build read (problem.get), never from a call per request.
inline constexpr int kProblemEventIdField = 13;        // the event id, as decimal text
inline constexpr int kProblemStartField = 14;          // when the problem began, Unsigned32 Unix seconds
inline constexpr int kProblemEventSeverityField = 15;  // the event's severity
inline constexpr int kProblemAcknowledgedField = 16;   // TruthValue: 1 acknowledged, 2 not
std::span<const int> problemEventFields();

// The param of trigger field 2..12; empty for field 1 and unknown numbers.
std::string_view triggerParam(int field);

// The trigger fields an OID-suffix notification carries, in order: 1 to 10,
// at the OIDs the trigger is served under.
std::span<const int> oidSuffixTrapFields();
// The trigger fields a problem notification carries, in order: 2, 4, 5, 8,
// 9 and 10, under SNMP.ProblemTrapOID with the trigger id as the suffix.
std::span<const int> problemTrapFields();

}  // namespace relvane
