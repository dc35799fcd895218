// The trigger fields: one row each, the only list of them. A row gives the
// field's number (an object's field F is served at base.F.suffix), its name
// (in debug lines and on the status page), where its value comes from, its
// SNMP type, and where it is served and bound. The registries, the values,
// the notifications and the page all read this table, so a new field is a
// new row here (and its value in values/trigger_values.cc, which the
// compiler asks for), plus the MIB, the man page and the exporter lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace relvane {

// One per row of kTriggerFields, in the same order: a field named in code.
enum class TriggerField : std::uint8_t {
  kOIDSuffix,
  kTriggerID,
  kExpression,
  kDescription,
  kPriority,
  kState,
  kStatus,
  kValue,
  kLastChange,
  kHostname,
  kTriggerIDText,
  kLastChangeUnsigned,
  kEventID,
  kStartTime,
  kEventSeverity,
  kAcknowledged,
};

// Where a field's value comes from.
enum class FieldSource : std::uint8_t {
  kAddress,  // the object's OID suffix
  kTrigger,  // the trigger's record (trigger.get, or the caches)
  kEvent,    // the open problem's event the problem build read (problem.get): no call per request
};

// The SNMP type a field is answered and bound with.
enum class SnmpType : std::uint8_t {
  kInteger32,    // Integer32 and enumerations, TruthValue (1 true, 2 false)
  kOctetString,  // texts, and ids as decimal text
  kUnsigned32,   // Gauge32 on the wire
};

// Where a field is served or bound: a row's `in` is a set of these.
enum FieldPlace : unsigned {
  kTriggerSubtree = 1u << 0,          // a trigger of the default group or an OID group
  kProblemSubtree = 1u << 1,          // a trigger of "::problem::"
  kOIDSuffixNotification = 1u << 2,   // at the OIDs the trigger is served under
  kProblemNotification = 1u << 3,     // under SNMP.ProblemTrapOID, the trigger id as the suffix
};

struct TriggerFieldRow {
  int number;
  TriggerField field;
  std::string_view name;
  FieldSource source;
  SnmpType type;
  // A state-only record (the host-group query's) holds this field right.
  bool inStateRecord;
  unsigned in;  // FieldPlace bits

  constexpr bool isIn(FieldPlace p) const { return (in & p) != 0; }
};

// In field order. Fields 2 and 9 keep their low 32 bits for the rules that
// read them; 11 and 12 hold what those cannot: the trigger id in full, as
// decimal text, and the last change as an unsigned count that lasts past
// 2038. 13 to 16 come from the open problem's event, so only a problem whose
// event the problem build read has them.
inline constexpr auto kTriggerFields = [] {
  using enum TriggerField;
  using enum FieldSource;
  using enum SnmpType;
  constexpr unsigned TS = kTriggerSubtree, PS = kProblemSubtree, ON = kOIDSuffixNotification,
                     PN = kProblemNotification;
  // One row a line: tests/e2e/trigger_fields.py reads them.
  // clang-format off
  return std::to_array<TriggerFieldRow>({
  // number  field                name                  source    type          state  in
    {1,  kOIDSuffix,          "OID suffix",         kAddress, kInteger32,   true,  TS | ON},
    {2,  kTriggerID,          "triggerid",          kTrigger, kInteger32,   true,  TS | PS | ON | PN},
    {3,  kExpression,         "expression",         kTrigger, kOctetString, false, TS | ON},
    {4,  kDescription,        "description",        kTrigger, kOctetString, false, TS | PS | ON | PN},
    {5,  kPriority,           "priority",           kTrigger, kInteger32,   true,  TS | PS | ON | PN},
    {6,  kState,              "state",              kTrigger, kInteger32,   true,  TS | ON},
    {7,  kStatus,             "status",             kTrigger, kInteger32,   true,  TS | ON},
    {8,  kValue,              "value",              kTrigger, kInteger32,   true,  TS | ON | PN},
    {9,  kLastChange,         "lastchange",         kTrigger, kInteger32,   true,  TS | PS | ON | PN},
    {10, kHostname,           "hostname",           kTrigger, kOctetString, false, TS | PS | ON | PN},
    {11, kTriggerIDText,      "triggeridtext",      kTrigger, kOctetString, true,  TS | PS},
    {12, kLastChangeUnsigned, "lastchangeunsigned", kTrigger, kUnsigned32,  true,  TS | PS},
    {13, kEventID,            "eventid",            kEvent,   kOctetString, false, PS},
    {14, kStartTime,          "starttime",          kEvent,   kUnsigned32,  false, PS},
    {15, kEventSeverity,      "eventseverity",      kEvent,   kInteger32,   false, PS},
    {16, kAcknowledged,       "acknowledged",       kEvent,   kInteger32,   false, PS},
  });
  // clang-format on
}();

// The row of a field.
constexpr const TriggerFieldRow& rowOf(TriggerField f) { return kTriggerFields[static_cast<std::size_t>(f)]; }

// The row of field number n, or none.
constexpr const TriggerFieldRow* rowOfNumber(int n) {
  for (const auto& r : kTriggerFields)
    if (r.number == n) return &r;
  return nullptr;
}

// The field of a name, or none.
constexpr std::optional<TriggerField> fieldNamed(std::string_view name) {
  for (const auto& r : kTriggerFields)
    if (r.name == name) return r.field;
  return std::nullopt;
}

// A trigger field as code names it: by its enumerator, or by its name
// written as a literal ("description"), looked up while compiling, so a
// mistyped name does not build. A name known only at run time is not one.
class FieldName {
 public:
  constexpr FieldName(TriggerField f) : field_(f) {}  // NOLINT(google-explicit-constructor)
  consteval FieldName(const char* name)                // NOLINT(google-explicit-constructor)
      : field_(lookup(name)) {}
  constexpr TriggerField field() const { return field_; }
  constexpr operator TriggerField() const { return field_; }  // NOLINT(google-explicit-constructor)

 private:
  static consteval TriggerField lookup(const char* name) {
    auto f = fieldNamed(name);
    if (!f) throw "not the name of a trigger field";  // not a constant: the build fails here
    return *f;
  }
  TriggerField field_;
};

// How many fields are in place p.
constexpr std::size_t fieldCount(FieldPlace p) {
  std::size_t n = 0;
  for (const auto& r : kTriggerFields) n += r.isIn(p) ? 1 : 0;
  return n;
}

// How many fields every object of place p has: the event's fields only
// come with an event the build read.
constexpr std::size_t everyObjectFieldCount(FieldPlace p) {
  std::size_t n = 0;
  for (const auto& r : kTriggerFields) n += r.isIn(p) && r.source != FieldSource::kEvent ? 1 : 0;
  return n;
}

// The numbers of the fields in place p, in field order: the bindings of a
// notification kind, say.
template <FieldPlace P>
inline constexpr auto kFieldNumbersIn = [] {
  std::array<int, fieldCount(P)> out{};
  std::size_t i = 0;
  for (const auto& r : kTriggerFields)
    if (r.isIn(P)) out[i++] = r.number;
  return out;
}();

namespace trigger_fields_check {
// Each enumerator indexes its own row; numbers ascend, so field order is
// table order.
constexpr bool consistent() {
  for (std::size_t i = 0; i < kTriggerFields.size(); ++i) {
    if (static_cast<std::size_t>(kTriggerFields[i].field) != i) return false;
    if (i > 0 && kTriggerFields[i].number <= kTriggerFields[i - 1].number) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kTriggerFields[j].name == kTriggerFields[i].name) return false;
  }
  return true;
}
static_assert(consistent());
static_assert(kTriggerFields.size() == static_cast<std::size_t>(TriggerField::kAcknowledged) + 1);
}  // namespace trigger_fields_check

}  // namespace relvane
