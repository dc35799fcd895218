#include "relvane/traps/traps.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/client_address.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/url_query.h"
#include "relvane/values/decimal.h"
#include "relvane/serve/handler_assignment.h"
#include "relvane/values/trigger_values.h"

namespace relvane {

namespace pdu = agentx::pdu;

namespace {

const agentx::OID& sysUpTimeOID() {
  static const agentx::OID oid = agentx::MustParseOID("1.3.6.1.2.1.1.3.0");
  return oid;
}
const agentx::OID& snmpTrapOID() {
  static const agentx::OID oid = agentx::MustParseOID("1.3.6.1.6.3.1.1.4.1.0");
  return oid;
}

Status addField(pdu::Variables& vars, const std::string& oidTemplate, int field, pdu::VariableType type,
                pdu::Value value) {
  auto oid = agentx::ParseOID(formatTemplate(oidTemplate, field));
  if (!oid) return fail(Error(fmt::format("invalid OID {}: {}", formatTemplate(oidTemplate, field), oid.error().text())));
  vars.Add(*oid, type, std::move(value));
  return {};
}

Status addFields(pdu::Variables& vars, const zabbix::Trigger& t, const std::string& tmpl,
                 std::initializer_list<int> fields, std::int32_t suffix) {
  auto id = parseDecimal(t.TriggerID);
  if (!id) return fail(id.error());
  for (int f : fields) {
    Status st;
    switch (f) {
      case 1: st = addField(vars, tmpl, 1, pdu::VariableTypeInteger, suffix); break;
      case 2: st = addField(vars, tmpl, 2, pdu::VariableTypeInteger, low32(*id)); break;
      case 3: st = addField(vars, tmpl, 3, pdu::VariableTypeOctetString, t.Expression); break;
      case 4: st = addField(vars, tmpl, 4, pdu::VariableTypeOctetString, t.Description); break;
      case 5: st = addField(vars, tmpl, 5, pdu::VariableTypeInteger, low32(t.Severity)); break;
      case 6: st = addField(vars, tmpl, 6, pdu::VariableTypeInteger, low32(t.State)); break;
      case 7: st = addField(vars, tmpl, 7, pdu::VariableTypeInteger, std::int32_t(t.Status == "0" ? 1 : 0)); break;
      case 8: st = addField(vars, tmpl, 8, pdu::VariableTypeInteger, low32(t.AlarmState)); break;
      case 9: st = addField(vars, tmpl, 9, pdu::VariableTypeInteger, low32(t.LastChange)); break;
      case 10: st = addField(vars, tmpl, 10, pdu::VariableTypeOctetString, getHostnamesString(&t)); break;
    }
    if (!st) return st;
  }
  return {};
}

// Fields 1 to 10 at the OIDs the trigger is served under.
Status addAllTrapFields(const zabbix::Trigger& t, const std::string& oidTemplate, pdu::Variables& vars) {
  auto suffix = getOIDSuffix(oidTemplate);
  if (!suffix) return fail(suffix.error());
  auto n = parseDecimal(*suffix);
  if (!n) return failf("invalid OIDSuffix {}", *suffix);
  return addFields(vars, t, oidTemplate, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, low32(*n));
}

// Fields 2, 4, 5, 8, 9 and 10 under SNMP.ProblemTrapOID.
Status addProblemTrapFields(const zabbix::Trigger& t, const std::string& oidTemplate, pdu::Variables& vars) {
  return addFields(vars, t, oidTemplate, {2, 4, 5, 8, 9, 10}, 0);
}

}  // namespace

Result<std::unique_ptr<Traps>> Traps::create(Daemon& d) {
  if (auto oid = agentx::ParseOID(d.conf.SNMP.TrapOID); !oid)
    return failf("Invalid TrapOID: {}", d.conf.SNMP.TrapOID);
  return std::unique_ptr<Traps>(new Traps(d));
}

Result<pdu::Variables> Traps::createPayload(const zabbix::Trigger& t, const std::string& oidTemplate,
                                            bool problem) const {
  pdu::Variables vars;
  // A clock set back before the start reads as no uptime, not as a wrap.
  auto up = std::max(std::chrono::system_clock::now() - d_.startTime, std::chrono::system_clock::duration::zero());
  vars.Add(sysUpTimeOID(), pdu::VariableTypeTimeTicks, std::chrono::duration_cast<std::chrono::nanoseconds>(up));
  vars.Add(snmpTrapOID(), pdu::VariableTypeObjectIdentifier, d_.conf.SNMP.TrapOID);
  auto st = problem ? addProblemTrapFields(t, oidTemplate, vars) : addAllTrapFields(t, oidTemplate, vars);
  if (!st) return fail(st.error());
  return vars;
}

Result<std::optional<execution>> Traps::prepOIDSuffixTrapExecution(const std::string& triggerID,
                                                                   const std::string& ip) {
  if (!d_.conf.SNMP.OIDSuffixTrapsEnabled) return std::optional<execution>();
  auto t = d_.conn->GetTriggerByID(triggerID, false);
  if (!t) return fail(t.error());
  auto tmpl = d_.table.GetOidByTrigger(t->TriggerID);
  if (!tmpl) return failf("trigger not found in map table: {}", tmpl.error().text());
  auto payload = createPayload(*t, *tmpl, false);
  if (!payload) return failf("failed to create trap content: {}", payload.error().text());
  return std::optional<execution>(execution{std::move(*t), std::move(*payload), ip});
}

Status Traps::matchCreationFilters(const zabbix::Trigger* t) const {
  if (t == nullptr) return failf("no trigger found");
  if (t->Severity < d_.conf.SNMP.ProblemMinSeverity) return failf("trigger does not pass the severity filter");
  const auto& filter = d_.conf.SNMP.ProblemTagFilter;
  if (!filter.empty()) {
    bool has = false;
    for (const auto& tag : t->Tags) has = has || tag.Name == filter;
    if (!has) return failf("triggers tags do not match the filter");
  }
  return {};
}

Result<std::optional<execution>> Traps::prepProblemTrapExecution(const std::string& triggerID,
                                                                 const std::string& ip) {
  if (!d_.conf.SNMP.ProblemTrapsEnabled) return std::optional<execution>();
  auto t = d_.conn->GetTriggerByID(triggerID, d_.conf.SNMP.ProblemHideAck);
  if (!t) return fail(t.error());
  if (auto st = matchCreationFilters(&*t); !st) return fail(st.error());
  if (d_.conf.SNMP.ProblemTrapOID.empty()) return failf("failed to create trap content: SNMP.ProblemTrapOID is empty");
  std::string tmpl = d_.conf.SNMP.ProblemTrapOID + ".%d." + t->TriggerID;
  auto payload = createPayload(*t, tmpl, true);
  if (!payload) return failf("failed to create trap content: {}", payload.error().text());
  return std::optional<execution>(execution{std::move(*t), std::move(*payload), ip});
}

std::shared_ptr<agentx::Session> Traps::randSession() {
  std::lock_guard lock(d_.agentxMutex);
  thread_local std::mt19937 rng{std::random_device{}()};
  if (d_.agentxSessions.empty()) return nullptr;
  std::uniform_int_distribution<std::size_t> pick(0, d_.agentxSessions.size() - 1);
  auto it = d_.agentxSessions.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(pick(rng)));
  return it->second;
}

Status Traps::handleTrap(const execution& e) {
  if (e.payload.empty()) return failf("missing content for trap");
  auto session = randSession();
  if (!session) d_.metrics.notificationFailed(NotifyFailure::kNoSession);
  if (!session) return failf("no AgentX session");
  auto st = session->Notify(e.payload);
  if (st) d_.metrics.notificationSent();
  else d_.metrics.notificationFailed(st.error().kind() == ErrorKind::kTimeout   ? NotifyFailure::kTimeout
                                     : st.error().kind() == ErrorKind::kRefused ? NotifyFailure::kRefused
                                                                                : NotifyFailure::kError);
  if (!st) {
    // A refusal by the master agent ends the daemon. No answer in time, or a
    // connection that broke and is being re-established, is only this
    // notification's failure.
    if (st.error().kind() != ErrorKind::kRefused) return st;
    platform::fatal(platform::escapeControl(st.error().text()));
  }
  return {};
}

void Traps::executeTrap(execution e) {
  if (queue_) {
    platform::logf("Trap handled and added queue [f:{},t:{}]", e.ip, platform::escapeControl(e.trigger.TriggerID));
    d_.metrics.notificationQueued();
    queue_->put(std::move(e));
    return;
  }
  if (auto st = handleTrap(e); !st)
    platform::logf("Error while handling trap [f:{},t:{}]: {}", e.ip, platform::escapeControl(e.trigger.TriggerID),
                   platform::escapeControl(st.error().text()));
  else
    platform::logf("Trap handled [f:{},t:{}]", e.ip, platform::escapeControl(e.trigger.TriggerID));
}

void Traps::startQueue() {
  if (d_.conf.SNMP.TrapTimer <= 0) return;
  queue_ = std::make_unique<TimedTrapQueue<execution>>(
      std::chrono::milliseconds(d_.conf.SNMP.TrapTimer), [this](const execution& e) {
        if (auto st = handleTrap(e); !st)
          platform::logf("Error while handling trap [f:{},t:{}]: {}", e.ip,
                         platform::escapeControl(e.trigger.TriggerID), platform::escapeControl(st.error().text()));
      },
      [this](std::size_t n) { d_.metrics.notificationsDropped(n); });
  queue_->start();
}

Result<std::string> getTriggerID(const platform::HttpRequest& req) {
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
  if (auto it = form.find("triggerid"); it != form.end() && !it->second.empty()) return it->second.front();
  if (auto it = query.find("triggerid"); it != query.end() && !it->second.empty()) return it->second.front();
  return std::string();
}

void Traps::trapHandler(const platform::HttpRequest& req, platform::HttpResponse& resp) {
  const auto& snmp = d_.conf.SNMP;
  if (!snmp.ProblemTrapsEnabled && !snmp.OIDSuffixTrapsEnabled) {
    resp.status = 400;
    d_.metrics.trapRequest(resp.status);
    platform::logf("Error while handling trap: \"{}\"", "trap generation disabled");
    return;
  }
  std::string ip = platform::escapeControl(
      platform::clientAddress(req.header("X-Real-Ip"), req.header("X-Forwarded-For"), req.remoteAddr));
  auto id = getTriggerID(req);
  if (!id) {
    resp.status = 400;
    d_.metrics.trapRequest(resp.status);
    platform::logf("Error while handling trap [f:{}]: \"{}\"", ip, platform::escapeControl(id.error().text()));
    return;
  }
  std::string shownID = platform::escapeControl(*id);
  auto base = prepOIDSuffixTrapExecution(*id, ip);
  if (!base)
    platform::logf("Error while handling base trap [f:{},t:{}]: {}", ip, shownID,
                   platform::escapeControl(base.error().text()));
  auto problem = prepProblemTrapExecution(*id, ip);
  if (!problem)
    platform::logf("Error while handling problem trap [f:{},t:{}]: {}", ip, shownID,
                   platform::escapeControl(problem.error().text()));
  bool any = false;
  for (auto* prepared : {&base, &problem}) {
    if (*prepared && prepared->value()) {
      any = true;
      d_.metrics.notificationPrepared(prepared == &problem);
      std::string shownTrigger = platform::escapeControl(prepared->value()->trigger.TriggerID);
      try {
        std::thread([this, e = std::move(*prepared->value())]() mutable {
          platform::blockSignalsInThisThread();
          executeTrap(std::move(e));
        }).detach();
      } catch (const std::system_error& err) {
        platform::logf("Error while handling trap [f:{},t:{}]: {}", ip, shownTrigger, err.what());
      }
    }
  }
  resp.status = any ? 200 : 404;
  d_.metrics.trapRequest(resp.status);
}

}  // namespace relvane
