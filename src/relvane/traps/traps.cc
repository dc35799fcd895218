#include "relvane/traps/traps.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/client_address.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/url_query.h"
#include "relvane/layout/notification_objects.h"
#include "relvane/layout/object_layout.h"
#include "relvane/layout/trigger_fields.h"
#include "relvane/values/decimal.h"
#include "relvane/values/trigger_values.h"

namespace relvane {

namespace pdu = agentx::pdu;

namespace {

// Parsed on first use and kept; initialisation of a function-local static is thread-safe, so
// concurrent requests may get here together.
const agentx::OID& sysUpTimeOID() {
  static const agentx::OID oid = agentx::MustParseOID("1.3.6.1.2.1.1.3.0");
  return oid;
}
const agentx::OID& snmpTrapOID() {
  static const agentx::OID oid = agentx::MustParseOID("1.3.6.1.6.3.1.1.4.1.0");
  return oid;
}

// Objects of relvaneMIB (1.3.6.1.4.1.3043.8) that only notifications carry,
// each at instance 0; relvaneNotificationSequence (3.4) follows them.
const agentx::OID& eventIdOID() {
  static const agentx::OID oid = notificationObjectOID(kEventIdArc);
  return oid;
}
const agentx::OID& recoveryEventIdOID() {
  static const agentx::OID oid = notificationObjectOID(kRecoveryEventIdArc);
  return oid;
}
const agentx::OID& eventAcknowledgedOID() {
  static const agentx::OID oid = notificationObjectOID(kAcknowledgedArc);
  return oid;
}
// relvaneEventUpdateNotification.
constexpr const char* kEventUpdateTrapOID = "1.3.6.1.4.1.3043.8.0.4";

// SNMPv2-TC TruthValue.
constexpr std::int32_t kTrue = 1, kFalse = 2;

// A Zabbix id as a request may carry it: decimal digits, no more than
// 20 (the largest unsigned 64-bit number). Anything else, an unexpanded
// "{EVENT.RECOVERY.ID}" say, is no id.
bool isZabbixID(const std::string& s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Notifications carry no problem event of a build: only the address and
// the trigger's record.
constexpr bool boundFromRecord(FieldPlace kind) {
  for (const auto& row : kTriggerFields)
    if (row.isIn(kind) && row.source == FieldSource::kEvent) return false;
  return true;
}
static_assert(boundFromRecord(kOIDSuffixNotification) && boundFromRecord(kProblemNotification));

FieldPlace placeOf(bool problem) { return problem ? kProblemNotification : kOIDSuffixNotification; }

// The number of the first field a notification kind binds.
int firstBound(FieldPlace kind) {
  for (const auto& row : kTriggerFields)
    if (row.isIn(kind)) return row.number;
  return kSuffixField;
}

// The bindings of the trigger fields of a notification kind at the
// object's OIDs, in field order. The suffix is checked before the trigger
// id, as the fields come.
Status addTrapFields(pdu::Variables& vars, const zabbix::Trigger& t, const ObjectAddress& at, FieldPlace kind) {
  for (const auto& row : kTriggerFields) {
    if (!row.isIn(kind)) continue;
    Value v;
    if (row.source == FieldSource::kAddress) {
      auto n = parseDecimal(at.suffixText());
      if (!n) return failf("invalid OIDSuffix {}", at.suffixText());
      v = Value::integer(low32(*n));
    } else {
      v = triggerFieldValue(t, row.field);
    }
    if (v.isError()) return fail(v.asError());
    if (v.isInteger()) {
      vars.Add(at.oid(row.number), pdu::VariableTypeInteger, v.asInteger());
    } else if (v.isGauge32()) {
      vars.Add(at.oid(row.number), pdu::VariableTypeGauge32, v.asGauge32());
    } else {
      vars.Add(at.oid(row.number), pdu::VariableTypeOctetString, v.asText());
    }
  }
  return {};
}

}  // namespace

// Checks TrapOID only. An empty ProblemTrapOID is caught for each request in
// prepProblemTrapExecution, and a malformed one when createPayload parses the template.
Status Traps::checkConfiguration(const Snmp& snmp) {
  if (auto oid = agentx::ParseOID(snmp.TrapOID); !oid) return failf("Invalid TrapOID: {}", snmp.TrapOID);
  return {};
}

std::chrono::nanoseconds Traps::readDeadline(std::chrono::nanoseconds answerDeadline) {
  return answerDeadline - std::min<std::chrono::nanoseconds>(kSendAllowance, answerDeadline / 2);
}

template <typename T>
Result<T> Traps::bounded(AnswerDeadline::Pending<T>& read) const {
  auto r = read.get();
  if (!r && read.late()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(read.allowed()).count() / 1000.0;
    return fail(Error(fmt::format("no answer from Zabbix within {}s", seconds), ErrorKind::kTimeout));
  }
  return r;
}

Result<std::unique_ptr<Traps>> Traps::create(const Context& ctx) {
  if (auto st = checkConfiguration(ctx.snmp); !st) return fail(st.error());
  return std::unique_ptr<Traps>(new Traps(ctx));
}

Result<pdu::Variables> Traps::createPayload(const zabbix::Trigger& t, const std::string& oidTemplate,
                                            bool problem) const {
  // The checks in the order they run on a valid template: its suffix (an
  // OID-suffix trap), the trigger id, then the OIDs.
  if (!problem) {
    auto suffix = getOIDSuffix(oidTemplate);
    if (!suffix) return fail(suffix.error());
    if (!parseDecimal(*suffix)) return failf("invalid OIDSuffix {}", *suffix);
  }
  if (auto id = parseDecimal(t.TriggerID); !id) return fail(id.error());
  auto at = ObjectAddress::parse(oidTemplate);
  if (!at) {
    return failf("invalid OID {}: {}", formatTemplate(oidTemplate, firstBound(placeOf(problem))), at.error().text());
  }
  return createPayload(t, *at, problem);
}

std::string_view kindName(NotificationKind kind) {
  return kind == NotificationKind::kProblem ? "problem notification" : "OID-suffix notification";
}

std::string Traps::trapOIDFor(const zabbix::Trigger& t, const EventFacts* event) const {
  if (event != nullptr && event->update) return kEventUpdateTrapOID;
  if (t.AlarmState == 0 && !ctx_.snmp.ClearTrapOID.empty()) return ctx_.snmp.ClearTrapOID;
  return ctx_.snmp.TrapOID;
}

namespace {

// sysUpTime.0 and snmpTrapOID.0, which every notification begins with.
pdu::Variables leadingBindings(std::chrono::system_clock::time_point startTime, const std::string& trapOID) {
  pdu::Variables vars;
  // A clock set back before the start reads as no uptime, not as a wrap.
  auto up = std::max(std::chrono::system_clock::now() - startTime, std::chrono::system_clock::duration::zero());
  vars.Add(sysUpTimeOID(), pdu::VariableTypeTimeTicks, std::chrono::duration_cast<std::chrono::nanoseconds>(up));
  vars.Add(snmpTrapOID(), pdu::VariableTypeObjectIdentifier, trapOID);
  return vars;
}

}  // namespace

execution Traps::heartbeatExecution(const Heartbeat& h) const {
  execution e;
  e.ip = "heartbeat";
  e.payload = leadingBindings(ctx_.startTime, kHeartbeatNotificationOID);
  if (h.openProblems) {
    e.payload.Add(notificationObjectOID(kOpenProblemsArc), pdu::VariableTypeGauge32,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(*h.openProblems, 0xFFFFFFFFu)));
  }
  e.payload.Add(notificationObjectOID(kZabbixReachableArc), pdu::VariableTypeInteger,
                std::int32_t{h.zabbixReachable ? 1 : 2});
  e.payload.Add(notificationObjectOID(kLastZabbixReadArc), pdu::VariableTypeGauge32,
                static_cast<std::uint32_t>(std::clamp<std::int64_t>(h.lastZabbixRead, 0, 0xFFFFFFFF)));
  return e;
}

Result<pdu::Variables> Traps::createPayload(const zabbix::Trigger& t, const ObjectAddress& address,
                                            bool problem, const EventFacts* event) const {
  pdu::Variables vars = leadingBindings(ctx_.startTime, trapOIDFor(t, event));
  auto st = addTrapFields(vars, t, address, placeOf(problem));
  if (!st) return fail(st.error());
  // After the trigger's bindings, so that receivers reading by position
  // find those where they were.
  if (event != nullptr) {
    vars.Add(eventIdOID(), pdu::VariableTypeOctetString, event->eventID);
    vars.Add(recoveryEventIdOID(), pdu::VariableTypeOctetString, event->recoveryEventID);
    vars.Add(eventAcknowledgedOID(), pdu::VariableTypeInteger, event->acknowledged ? kTrue : kFalse);
  }
  return vars;
}

namespace {

// A trigger that will not be sent however often it is asked for: answered 404.
Error unsendable(std::string text) { return Error(std::move(text), ErrorKind::kNotFound); }

}  // namespace

Result<std::optional<execution>> Traps::prepOIDSuffixTrapExecution(const std::string& triggerID,
                                                                   const std::string& ip) {
  if (!ctx_.snmp.OIDSuffixTrapsEnabled) return std::optional<execution>();
  auto t = ctx_.api.GetTriggerByID(triggerID, false);
  if (!t) return fail(t.error());
  return prepOIDSuffixTrap(std::move(*t), ip, std::nullopt);
}

Result<std::optional<execution>> Traps::prepOIDSuffixTrap(zabbix::Trigger t, const std::string& ip,
                                                          const std::optional<EventFacts>& event) const {
  if (!ctx_.snmp.OIDSuffixTrapsEnabled) return std::optional<execution>();
  const auto mapping = ctx_.table.Snapshot();
  auto address = mapping->GetAddressByTrigger(t.TriggerID);
  if (!address) {
    // Before the first build nothing is known to be unmapped.
    if (!mapping->Built()) return fail(Error("mapping table not built yet"));
    return fail(unsendable(fmt::format("trigger not found in map table: {}", address.error().text())));
  }
  auto payload = createPayload(t, *address, false, event ? &*event : nullptr);
  if (!payload) return fail(unsendable(fmt::format("failed to create trap content: {}", payload.error().text())));
  return std::optional<execution>(
      execution{std::move(t), std::move(*payload), ip, NotificationKind::kOIDSuffix, event, std::nullopt});
}

// Both limits must pass. The severity bound is inclusive: with ProblemMinSeverity 3, a trigger of
// severity 2 is rejected and one of 3 passes. The tag filter compares whole tag names and ignores
// values; an empty filter lets every trigger through.
Status Traps::matchCreationFilters(const zabbix::Trigger* t) const {
  if (t == nullptr) return fail(unsendable("no trigger found"));
  if (t->Severity < ctx_.snmp.ProblemMinSeverity) return fail(unsendable("trigger does not pass the severity filter"));
  const auto& filter = ctx_.snmp.ProblemTagFilter;
  if (!filter.empty()) {
    bool has = false;
    for (const auto& tag : t->Tags) has = has || tag.Name == filter;
    if (!has) return fail(unsendable("triggers tags do not match the filter"));
  }
  return {};
}

Result<std::optional<execution>> Traps::prepProblemTrapExecution(const std::string& triggerID,
                                                                 const std::string& ip) {
  if (!ctx_.snmp.ProblemTrapsEnabled) return std::optional<execution>();
  auto t = ctx_.api.GetTriggerByID(triggerID, ctx_.snmp.ProblemHideAck);
  if (!t) return fail(t.error());
  return prepProblemTrap(std::move(*t), ip, std::nullopt);
}

Result<std::optional<execution>> Traps::prepProblemTrap(zabbix::Trigger t, const std::string& ip,
                                                        const std::optional<EventFacts>& event) const {
  if (!ctx_.snmp.ProblemTrapsEnabled) return std::optional<execution>();
  // The named problem's own acknowledgement, as the trigger read's filter
  // would judge the trigger's last event.
  if (event && ctx_.snmp.ProblemHideAck && event->acknowledged)
    return fail(unsendable(fmt::format("event '{}' is acknowledged", event->eventID)));
  // Tags come only from Zabbix: unknown, the filter cannot be judged yet.
  if (event && event->fromCaller && t.Tags.empty() && !ctx_.snmp.ProblemTagFilter.empty())
    return fail(Error("trigger not read, so its tags are unknown to SNMP.ProblemTagFilter"));
  if (auto st = matchCreationFilters(&t); !st) return fail(st.error());
  if (ctx_.snmp.ProblemTrapOID.empty())
    return fail(unsendable("failed to create trap content: SNMP.ProblemTrapOID is empty"));
  std::string tmpl = ctx_.snmp.ProblemTrapOID + ".%d." + t.TriggerID;
  if (auto id = parseDecimal(t.TriggerID); !id)
    return fail(unsendable(fmt::format("failed to create trap content: {}", id.error().text())));
  auto at = ObjectAddress::parse(tmpl);
  if (!at)
    return fail(unsendable(fmt::format("failed to create trap content: invalid OID {}: {}",
                                       formatTemplate(tmpl, firstBound(kProblemNotification)), at.error().text())));
  auto payload = createPayload(t, *at, true, event ? &*event : nullptr);
  if (!payload) return fail(unsendable(fmt::format("failed to create trap content: {}", payload.error().text())));
  return std::optional<execution>(
      execution{std::move(t), std::move(*payload), ip, NotificationKind::kProblem, event, std::nullopt});
}

Result<EventFacts> eventFacts(const TrapParams& params, const std::string& triggerID,
                              const std::vector<zabbix::Event>& events, zabbix::Trigger& t) {
  auto find = [&](const std::string& id) -> const zabbix::Event* {
    for (const auto& e : events)
      if (e.EventID == id) return &e;
    return nullptr;
  };
  const zabbix::Event* problem = find(params.eventID);
  if (problem == nullptr) return fail(unsendable(fmt::format("event '{}' not found", params.eventID)));
  if (problem->ObjectID != triggerID || problem->Value != 1)
    return fail(unsendable(fmt::format("event '{}' is not a problem of trigger '{}'", params.eventID, triggerID)));
  EventFacts f;
  f.eventID = problem->EventID;
  f.acknowledged = problem->Acknowledged;
  f.update = params.update;
  // Severity as an operator may have changed it; the time the problem began.
  t.Severity = problem->Severity;
  t.LastChange = problem->Clock;
  t.AlarmState = 1;
  if (!params.recoveryEventID.empty()) {
    const zabbix::Event* recovery = find(params.recoveryEventID);
    if (recovery == nullptr) return fail(unsendable(fmt::format("event '{}' not found", params.recoveryEventID)));
    if (recovery->ObjectID != triggerID || recovery->Value != 0)
      return fail(unsendable(
          fmt::format("event '{}' is not a recovery of trigger '{}'", params.recoveryEventID, triggerID)));
    f.recoveryEventID = recovery->EventID;
    t.AlarmState = 0;
    t.LastChange = recovery->Clock;
  } else if (params.update && isZabbixID(problem->RecoveryEventID) && problem->RecoveryEventID != "0") {
    // An update after the problem ended (closed by hand, say): it states
    // the problem as it is now.
    f.recoveryEventID = problem->RecoveryEventID;
    t.AlarmState = 0;
  }
  return f;
}

namespace {

// The trigger as a caller's facts state it, over what Zabbix gave when the
// trigger itself was read. Status and state follow from a trigger that
// changed value: enabled, its value known.
zabbix::Trigger callerTrigger(const TrapParams& params, const zabbix::Trigger* read) {
  zabbix::Trigger t;
  if (read != nullptr) {
    t = *read;
  } else {
    t.TriggerID = params.triggerID;
    t.Description = params.facts.name;
    t.Expression = params.facts.expression;
    t.Status = "0";
    t.State = 0;
    // Every host the caller names, as the trigger's hosts field joins them.
    std::string_view hosts = params.facts.hosts;
    while (!hosts.empty()) {
      auto comma = hosts.find(',');
      if (comma != 0) t.Hosts.push_back({"", std::string(hosts.substr(0, comma))});
      hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    }
  }
  t.AlarmState = params.facts.value;
  t.Severity = params.facts.severity;
  t.LastChange = params.facts.clock;
  return t;
}

}  // namespace

void Traps::prepareBoth(const TrapParams& params, const std::string& ip, Result<std::optional<execution>>& base,
                        Result<std::optional<execution>>& problem) {
  const auto& snmp = ctx_.snmp;
  const bool withEvent = !params.eventID.empty();
  // Without an event, hiding acknowledged problems needs the trigger read
  // with that filter; with only the problem kind on it is the one read.
  const bool hideInRead = snmp.ProblemHideAck && !withEvent && !snmp.OIDSuffixTrapsEnabled;
  zabbix::ZabbixApi* api = &ctx_.api;
  const auto key = [&](char what) { return fmt::format("{}{}#{}", what, params.triggerID, ++readSerial_); };
  std::optional<AnswerDeadline::Pending<std::vector<zabbix::Event>>> events;
  if (withEvent) {
    std::vector<std::string> ids{params.eventID};
    if (!params.recoveryEventID.empty()) ids.push_back(params.recoveryEventID);
    events = reads_->begin<std::vector<zabbix::Event>>(
        "", key('e'), [api, ids = std::move(ids)] { return api->GetEventsByIDs(ids); });
  }
  auto triggerRead = reads_->begin<zabbix::Trigger>(
      "", key('t'), [api, id = params.triggerID, hideInRead] { return api->GetTriggerByID(id, hideInRead); });
  // Both kinds on and no event: the problem kind reads the trigger again
  // with the acknowledged filter, side by side and under the same bound, so
  // a late answer sends nothing after the request was answered.
  std::optional<AnswerDeadline::Pending<zabbix::Trigger>> hiddenRead;
  if (snmp.ProblemHideAck && !withEvent && snmp.OIDSuffixTrapsEnabled && snmp.ProblemTrapsEnabled)
    hiddenRead = reads_->begin<zabbix::Trigger>(
        "", key('h'), [api, id = params.triggerID] { return api->GetTriggerByID(id, true); });
  auto t = bounded(triggerRead);
  std::optional<EventFacts> event;
  Result<zabbix::Trigger> read = t;
  if (events) {
    auto got = bounded(*events);
    if (read) {
      if (!got) {
        read = fail(got.error());
      } else if (auto f = eventFacts(params, read->TriggerID, *got, *read); !f) {
        read = fail(f.error());
      } else {
        event = std::move(*f);
      }
    } else if (got) {
      // The trigger not read, but Zabbix told the events: one that is not
      // the trigger's is never stated from the caller's facts.
      zabbix::Trigger unread;
      if (auto f = eventFacts(params, params.triggerID, *got, unread); !f) read = fail(f.error());
    }
  }
  // Zabbix's API not answering (its frontend down, say) while the alerter
  // runs: the caller's facts, from a caller the access rules vouch for, and
  // marked. An event Zabbix answered is never overridden.
  if (!read && read.error().kind() != ErrorKind::kNotFound && withEvent && params.facts.present &&
      ctx_.callerVouched) {
    platform::logf("Zabbix not read for trigger {} (event {}): the caller's facts are sent: {}",
                   platform::escapeControl(params.triggerID), params.eventID,
                   platform::escapeControl(read.error().text()));
    read = callerTrigger(params, t ? &*t : nullptr);
    event = EventFacts{params.eventID, params.facts.value == 0 ? params.recoveryEventID : std::string(),
                       params.facts.acknowledged, params.update, true};
  }
  if (!read) {
    base = snmp.OIDSuffixTrapsEnabled ? Result<std::optional<execution>>(fail(read.error()))
                                      : Result<std::optional<execution>>(std::optional<execution>());
    problem = snmp.ProblemTrapsEnabled ? Result<std::optional<execution>>(fail(read.error()))
                                       : Result<std::optional<execution>>(std::optional<execution>());
    return;
  }
  base = prepOIDSuffixTrap(*read, ip, event);
  if (hiddenRead) {
    auto hidden = bounded(*hiddenRead);
    problem = hidden ? prepProblemTrap(std::move(*hidden), ip, std::nullopt)
                     : Result<std::optional<execution>>(fail(hidden.error()));
  } else {
    problem = prepProblemTrap(std::move(*read), ip, event);
  }
}

namespace {

// What the log keeps of a notification: its snmpTrapOID.0 as bound, the
// event it states, the trigger's id, value and severity (the event's when
// one was named).
LoggedNotification logEntry(const execution& e) {
  LoggedNotification n;
  n.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& v : e.payload) {
    if (v.Name.GetIdentifier() == snmpTrapOID() && std::holds_alternative<std::string>(v.Value)) {
      n.trapOID = std::get<std::string>(v.Value);
      break;
    }
  }
  if (e.event) n.eventID = e.event->eventID;
  n.triggerID = e.trigger.TriggerID;
  if (!n.triggerID.empty()) {
    n.value = static_cast<std::int32_t>(e.trigger.AlarmState);
    n.severity = static_cast<std::int32_t>(e.trigger.Severity);
  }
  return n;
}

}  // namespace

Status Traps::handleTrap(const execution& e) {
  if (e.payload.empty()) return failf("missing content for trap");
  auto sequence = ctx_.log.begin(logEntry(e));
  pdu::Variables payload = e.payload;
  if (sequence) {
    payload.Add(notificationObjectOID(kSequenceArc), pdu::VariableTypeGauge32, *sequence);
  } else {
    // A store that cannot be written must not silence the alarms.
    platform::logf("Notification sent without a sequence number: {}", platform::escapeControl(sequence.error().text()));
  }
  // After the sequence number: the caller's facts, Zabbix not read.
  if (e.event && e.event->fromCaller)
    payload.Add(notificationObjectOID(kFromCallerArc), pdu::VariableTypeInteger, kTrue);
  auto finish = [&](bool taken) {
    if (!sequence) return;
    if (auto st = ctx_.log.finish(*sequence, taken); !st) platform::logLine(platform::escapeControl(st.error().text()));
  };
  auto session = ctx_.sessions.pick();
  if (!session) {
    finish(false);
    ctx_.observer.notificationFailed(NotifyFailure::kNoSession);
    return failf("no AgentX session");
  }
  auto st = session->Notify(payload, e.sendBy);
  finish(static_cast<bool>(st));
  if (st) ctx_.observer.notificationSent();
  else ctx_.observer.notificationFailed(st.error().kind() == ErrorKind::kTimeout       ? NotifyFailure::kTimeout
                                        : st.error().kind() == ErrorKind::kRefused     ? NotifyFailure::kRefused
                                        : st.error().kind() == ErrorKind::kUnavailable ? NotifyFailure::kNoSession
                                                                                       : NotifyFailure::kError);
  // A refusal, no answer in time, or a connection being re-established:
  // this notification's failure only.
  return st;
}

Status Traps::executeTrap(execution e) {
  const std::string trigger = platform::escapeControl(e.trigger.TriggerID);
  const std::string_view kind = kindName(e.kind);
  if (queue_) {
    const std::string ip = e.ip;
    e.sendBy.reset();  // sent after the answer: the whole session timeout
    if (!queue_->offer(std::move(e))) {
      ctx_.observer.notificationFailed(NotifyFailure::kQueueFull);
      Error err(fmt::format("trap queue full ({} notifications waiting)", kQueueCapacity));
      platform::logf("Error while handling trap [f:{},t:{}]: {}: {}", ip, trigger, kind, err.text());
      return fail(std::move(err));
    }
    platform::logf("Trap handled and added queue [f:{},t:{}]: {}", ip, trigger, kind);
    ctx_.observer.notificationQueued();
    return {};
  }
  auto st = handleTrap(e);
  if (!st)
    platform::logf("Error while handling trap [f:{},t:{}]: {}: {}", e.ip, trigger, kind,
                   platform::escapeControl(st.error().text()));
  else
    platform::logf("Trap handled [f:{},t:{}]: {}", e.ip, trigger, kind);
  return st;
}

void Traps::startQueue() {
  if (ctx_.snmp.TrapTimer <= 0) return;
  queue_ = std::make_unique<TimedTrapQueue<execution>>(
      std::chrono::milliseconds(ctx_.snmp.TrapTimer), [this](const execution& e) {
        if (auto st = handleTrap(e); !st)
          platform::logf("Error while handling trap [f:{},t:{}]: {}: {}", e.ip,
                         platform::escapeControl(e.trigger.TriggerID), kindName(e.kind),
                         platform::escapeControl(st.error().text()));
      },
      [this](std::size_t n) { ctx_.observer.notificationsDropped(n); }, kQueueCapacity);
  queue_->start();
}

Result<TrapParams> getTrapParams(const platform::HttpRequest& req) {
  platform::QueryValues query, form;
  Status first = platform::parseQuery(req.rawQuery, query);
  std::string ctype = req.header("Content-Type");
  auto semi = ctype.find(';');
  std::string media = ctype.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.pop_back();
  bool bodyForm = (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
                  media == "application/x-www-form-urlencoded";
  if (bodyForm) {
    Status st = platform::parseQuery(req.body, form);
    if (!st) return fail(st.error());
  }
  if (!first) return fail(first.error());
  auto value = [&](const char* name) -> std::string {
    if (auto it = form.find(name); it != form.end() && !it->second.empty()) return it->second.front();
    if (auto it = query.find(name); it != query.end() && !it->second.empty()) return it->second.front();
    return std::string();
  };
  TrapParams p;
  p.triggerID = value("triggerid");
  p.eventID = value("eventid");
  if (!isZabbixID(p.eventID) || p.eventID == "0") p.eventID.clear();
  p.recoveryEventID = value("recoveryeventid");
  if (!isZabbixID(p.recoveryEventID) || p.recoveryEventID == "0" || p.eventID.empty()) p.recoveryEventID.clear();
  const std::string update = value("update");
  p.update = update == "1" || update == "true";
  auto number = [&](const char* name, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    const std::string v = value(name);
    if (!isZabbixID(v) || v.size() > 12) return false;
    out = std::stoll(v);
    return out >= lo && out <= hi;
  };
  CallerFacts& f = p.facts;
  const std::string ack = value("acknowledged");
  f.present = number("value", 0, 1, f.value) && number("severity", 0, 5, f.severity) &&
              number("clock", 1, 999999999999, f.clock) &&
              (ack == "1" || ack == "0" || ack == "Yes" || ack == "No");
  f.acknowledged = ack == "1" || ack == "Yes";
  f.name = value("name");
  f.expression = value("expression");
  f.hosts = value("hosts");
  if (!f.present) f = CallerFacts{};
  return p;
}

Result<std::string> getTriggerID(const platform::HttpRequest& req) {
  auto p = getTrapParams(req);
  if (!p) return fail(p.error());
  return std::move(p->triggerID);
}

// One request's work, shared by the worker that answers it and the thread
// that does it, which may outlive the answer.
struct Traps::Job {
  platform::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  bool late GUARDED_BY(mu) = false;     // answered at the deadline: send nothing more
  bool sending GUARDED_BY(mu) = false;  // a notification went to snmpd
  platform::HttpResponse resp GUARDED_BY(mu);
  std::chrono::steady_clock::time_point answerBy;  // set before the job runs
};

Traps::~Traps() {
  platform::UniqueLock lock(jobsMu_);
  while (jobs_ > 0) lock.wait(jobsDone_);
}

void Traps::trapHandler(const platform::HttpRequest& req, platform::HttpResponse& resp) {
  const auto& snmp = ctx_.snmp;
  if (!snmp.ProblemTrapsEnabled && !snmp.OIDSuffixTrapsEnabled) {
    resp.status = 400;
    ctx_.observer.trapRequest(resp.status);
    platform::logf("Error while handling trap: \"{}\"", "trap generation disabled");
    return;
  }
  // A probe's HEAD must not send anything.
  if (req.method == "HEAD") {
    resp.status = 405;
    resp.headers.emplace_back("Allow", "GET, POST");
    ctx_.observer.trapRequest(resp.status);
    return;
  }
  std::string ip = platform::escapeControl(
      platform::clientAddress(req.header("X-Real-Ip"), req.header("X-Forwarded-For"), req.remoteAddr));
  auto params = getTrapParams(req);
  if (!params) {
    resp.status = 400;
    ctx_.observer.trapRequest(resp.status);
    platform::logf("Error while handling trap [f:{}]: \"{}\"", ip, platform::escapeControl(params.error().text()));
    return;
  }
  // The caller gives up after its own timeout and tries again, so the
  // answer comes by the deadline whatever Zabbix and snmpd do; the work goes
  // on beside it.
  auto job = std::make_shared<Job>();
  const auto deadline = std::chrono::steady_clock::now() + ctx_.answerDeadline;
  job->answerBy = deadline;
  {
    platform::MutexLock lock(jobsMu_);
    ++jobs_;
  }
  auto run = [this, job, p = std::move(*params), ip] {
    serve(p, ip, *job);
    platform::MutexLock lock(jobsMu_);
    if (--jobs_ == 0) jobsDone_.notify_all();
  };
  try {
    std::thread([run] {
      platform::blockSignalsInThisThread();
      run();
    }).detach();
  } catch (const std::system_error&) {
    run();  // no thread to spare: without the deadline
  }
  platform::UniqueLock lock(job->mu);
  while (!job->done && std::chrono::steady_clock::now() < deadline) lock.waitUntil(job->cv, deadline);
  if (job->done) {
    resp = job->resp;
  } else {
    job->late = true;
    resp.status = 503;
    resp.contentType = "text/plain; charset=utf-8";
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.answerDeadline).count() / 1000.0;
    // Sent but unanswered may still be delivered: a retry can bring a
    // second copy, which the NMS pairs by relvaneEventId.
    resp.body = job->sending ? fmt::format("notification not confirmed: no answer from snmpd within {}s\n", seconds)
                             : fmt::format("trigger not read: no answer from Zabbix within {}s\n", seconds);
  }
  ctx_.observer.trapRequest(resp.status);
}

void Traps::serve(const TrapParams& params, const std::string& ip, Job& job) {
  platform::HttpResponse resp;
  auto finish = [&job, &resp] {
    platform::MutexLock lock(job.mu);
    job.resp = std::move(resp);
    job.done = true;
    job.cv.notify_all();
  };
  std::string shownID = platform::escapeControl(params.triggerID);
  Result<std::optional<execution>> base = std::optional<execution>();
  Result<std::optional<execution>> problem = std::optional<execution>();
  prepareBoth(params, ip, base, problem);
  {
    // Answered already: a retry is on its way, so this one sends nothing.
    platform::MutexLock lock(job.mu);
    if (job.late) {
      platform::logf("Error while handling trap [f:{},t:{}]: Zabbix answered after the caller's deadline; "
                     "nothing sent", ip, shownID);
      return;
    }
    job.sending = true;
  }
  if (!base)
    platform::logf("Error while handling base trap [f:{},t:{}]: {}", ip, shownID,
                   platform::escapeControl(base.error().text()));
  if (!problem)
    platform::logf("Error while handling problem trap [f:{},t:{}]: {}", ip, shownID,
                   platform::escapeControl(problem.error().text()));
  std::vector<execution> ready;
  for (auto* prepared : {&base, &problem}) {
    if (*prepared && prepared->value()) {
      ctx_.observer.notificationPrepared(prepared == &problem);
      ready.push_back(std::move(*prepared->value()));
    }
  }
  if (ready.empty()) {
    // 404 only when the trigger is known not to be sent (gone, not mapped,
    // filtered out); a Zabbix that failed, or a table not read yet, is a
    // failure a caller should retry.
    resp.status = 404;
    for (const auto* prepared : {&base, &problem}) {
      if (*prepared || prepared->error().kind() == ErrorKind::kNotFound) continue;
      resp.status = 503;
      resp.contentType = "text/plain; charset=utf-8";
      resp.body = "trigger not read: " + platform::escapeControl(prepared->error().text()) + "\n";
      break;
    }
    finish();
    return;
  }
  // One after the other, in the order of their numbers: the NMS gets the
  // two of one request in sequence (snmpd answers a Notify at once, so the
  // second waits a round trip, not a timeout, unless snmpd stalls).
  // A session is waited for only while the answer can still tell the
  // outcome: with snmpd away longer, "not delivered", and nothing sent
  // after the answer.
  const auto sendBy =
      job.answerBy - std::min<std::chrono::nanoseconds>(kAnswerMargin, ctx_.answerDeadline / 4);
  std::vector<Status> outcomes(ready.size());
  for (std::size_t i = 0; i < ready.size(); ++i) {
    ready[i].sendBy = sendBy;
    outcomes[i] = executeTrap(std::move(ready[i]));
  }
  resp.status = 200;
  for (const Status& st : outcomes) {
    if (st) continue;
    resp.status = 503;
    resp.contentType = "text/plain; charset=utf-8";
    // No answer in time: snmpd may still have sent it.
    const char* what =
        st.error().kind() == ErrorKind::kTimeout ? "notification not confirmed: " : "notification not delivered: ";
    resp.body = what + platform::escapeControl(st.error().text()) + "\n";
    break;
  }
  finish();
}

}  // namespace relvane
