#include "relvane/traps/traps.h"

#include <fmt/format.h>

#include <algorithm>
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

Status Traps::checkConfiguration(const Snmp& snmp) {
  if (auto oid = agentx::ParseOID(snmp.TrapOID); !oid) return failf("Invalid TrapOID: {}", snmp.TrapOID);
  return {};
}

Result<std::unique_ptr<Traps>> Traps::create(const Context& ctx) {
  if (auto st = checkConfiguration(ctx.snmp); !st) return fail(st.error());
  return std::unique_ptr<Traps>(new Traps(ctx));
}

Result<pdu::Variables> Traps::createPayload(const zabbix::Trigger& t, const std::string& oidTemplate,
                                            bool problem) const {
  pdu::Variables vars;
  // A clock set back before the start reads as no uptime, not as a wrap.
  auto up =
      std::max(std::chrono::system_clock::now() - ctx_.startTime, std::chrono::system_clock::duration::zero());
  vars.Add(sysUpTimeOID(), pdu::VariableTypeTimeTicks, std::chrono::duration_cast<std::chrono::nanoseconds>(up));
  vars.Add(snmpTrapOID(), pdu::VariableTypeObjectIdentifier, ctx_.snmp.TrapOID);
  auto st = problem ? addProblemTrapFields(t, oidTemplate, vars) : addAllTrapFields(t, oidTemplate, vars);
  if (!st) return fail(st.error());
  return vars;
}

Result<std::optional<execution>> Traps::prepOIDSuffixTrapExecution(const std::string& triggerID,
                                                                   const std::string& ip) {
  if (!ctx_.snmp.OIDSuffixTrapsEnabled) return std::optional<execution>();
  auto t = ctx_.api.GetTriggerByID(triggerID, false);
  if (!t) return fail(t.error());
  auto tmpl = ctx_.table.GetOidByTrigger(t->TriggerID);
  if (!tmpl) return failf("trigger not found in map table: {}", tmpl.error().text());
  auto payload = createPayload(*t, *tmpl, false);
  if (!payload) return failf("failed to create trap content: {}", payload.error().text());
  return std::optional<execution>(execution{std::move(*t), std::move(*payload), ip});
}

Status Traps::matchCreationFilters(const zabbix::Trigger* t) const {
  if (t == nullptr) return failf("no trigger found");
  if (t->Severity < ctx_.snmp.ProblemMinSeverity) return failf("trigger does not pass the severity filter");
  const auto& filter = ctx_.snmp.ProblemTagFilter;
  if (!filter.empty()) {
    bool has = false;
    for (const auto& tag : t->Tags) has = has || tag.Name == filter;
    if (!has) return failf("triggers tags do not match the filter");
  }
  return {};
}

Result<std::optional<execution>> Traps::prepProblemTrapExecution(const std::string& triggerID,
                                                                 const std::string& ip) {
  if (!ctx_.snmp.ProblemTrapsEnabled) return std::optional<execution>();
  auto t = ctx_.api.GetTriggerByID(triggerID, ctx_.snmp.ProblemHideAck);
  if (!t) return fail(t.error());
  if (auto st = matchCreationFilters(&*t); !st) return fail(st.error());
  if (ctx_.snmp.ProblemTrapOID.empty()) return failf("failed to create trap content: SNMP.ProblemTrapOID is empty");
  std::string tmpl = ctx_.snmp.ProblemTrapOID + ".%d." + t->TriggerID;
  auto payload = createPayload(*t, tmpl, true);
  if (!payload) return failf("failed to create trap content: {}", payload.error().text());
  return std::optional<execution>(execution{std::move(*t), std::move(*payload), ip});
}

Status Traps::handleTrap(const execution& e) {
  if (e.payload.empty()) return failf("missing content for trap");
  auto session = ctx_.sessions.pick();
  if (!session) ctx_.observer.notificationFailed(NotifyFailure::kNoSession);
  if (!session) return failf("no AgentX session");
  auto st = session->Notify(e.payload);
  if (st) ctx_.observer.notificationSent();
  else ctx_.observer.notificationFailed(st.error().kind() == ErrorKind::kTimeout   ? NotifyFailure::kTimeout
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
    ctx_.observer.notificationQueued();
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
  if (ctx_.snmp.TrapTimer <= 0) return;
  queue_ = std::make_unique<TimedTrapQueue<execution>>(
      std::chrono::milliseconds(ctx_.snmp.TrapTimer), [this](const execution& e) {
        if (auto st = handleTrap(e); !st)
          platform::logf("Error while handling trap [f:{},t:{}]: {}", e.ip,
                         platform::escapeControl(e.trigger.TriggerID), platform::escapeControl(st.error().text()));
      },
      [this](std::size_t n) { ctx_.observer.notificationsDropped(n); });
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
  const auto& snmp = ctx_.snmp;
  if (!snmp.ProblemTrapsEnabled && !snmp.OIDSuffixTrapsEnabled) {
    resp.status = 400;
    ctx_.observer.trapRequest(resp.status);
    platform::logf("Error while handling trap: \"{}\"", "trap generation disabled");
    return;
  }
  std::string ip = platform::escapeControl(
      platform::clientAddress(req.header("X-Real-Ip"), req.header("X-Forwarded-For"), req.remoteAddr));
  auto id = getTriggerID(req);
  if (!id) {
    resp.status = 400;
    ctx_.observer.trapRequest(resp.status);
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
      ctx_.observer.notificationPrepared(prepared == &problem);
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
  ctx_.observer.trapRequest(resp.status);
}

}  // namespace relvane
