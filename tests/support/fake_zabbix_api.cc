#include "support/fake_zabbix_api.h"

#include <algorithm>

#include <fmt/format.h>

namespace relvane::testsupport {

void FakeZabbixApi::setTriggers(std::vector<zabbix::Trigger> triggers) {
  std::lock_guard lock(mu_);
  triggers_ = std::move(triggers);
}

void FakeZabbixApi::setAcknowledged(std::set<std::string> triggerIDs) {
  std::lock_guard lock(mu_);
  acknowledged_ = std::move(triggerIDs);
}

void FakeZabbixApi::setHostgroups(std::vector<zabbix::hostgroup> groups) {
  std::lock_guard lock(mu_);
  hostgroups_ = std::move(groups);
}

void FakeZabbixApi::setEvents(std::vector<zabbix::Event> events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

void FakeZabbixApi::setHostGroupTriggers(const std::string& group, std::vector<zabbix::Trigger> triggers) {
  std::lock_guard lock(mu_);
  groupTriggers_[group] = std::move(triggers);
}

void FakeZabbixApi::failNext(Query query, Error error, int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) faults_[query].push_back(error);
}

std::vector<FakeZabbixApi::Call> FakeZabbixApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeZabbixApi::count(Query query) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.query == query; }));
}

std::optional<Error> FakeZabbixApi::record(Query q, std::vector<std::string> args, bool hideAck, bool countUnknown,
                                           std::string ackStatus) {
  calls_.push_back(Call{q, std::move(args), hideAck, countUnknown, std::move(ackStatus)});
  auto it = faults_.find(q);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Error e = it->second.front();
  it->second.erase(it->second.begin());
  return e;
}

bool FakeZabbixApi::hidden(const zabbix::Trigger& t, bool hideAck) const {
  return hideAck && acknowledged_.count(t.TriggerID) > 0;
}

Result<std::vector<zabbix::hostgroup>> FakeZabbixApi::GetHostgroups(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kHostgroups, names)) return fail(*e);
  std::vector<zabbix::hostgroup> out;
  for (const auto& g : hostgroups_)
    if (std::find(names.begin(), names.end(), g.Name) != names.end()) out.push_back(g);
  return out;
}

Result<std::vector<zabbix::Trigger>> FakeZabbixApi::GetOIDSuffixTriggers() {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kOIDSuffixTriggers)) return fail(*e);
  std::vector<zabbix::Trigger> out;
  for (const auto& t : triggers_)
    if (std::any_of(t.Tags.begin(), t.Tags.end(), [](const zabbix::Tag& tag) { return tag.Name == "OIDSuffix"; }))
      out.push_back(t);
  return out;
}

Result<std::vector<zabbix::Trigger>> FakeZabbixApi::GetProblemTriggers(bool hideAck) {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kProblemTriggers, {}, hideAck)) return fail(*e);
  std::vector<zabbix::Trigger> out;
  for (const auto& t : triggers_)
    if (t.AlarmState == 1 && !hidden(t, hideAck)) out.push_back(t);
  return out;
}

Result<std::vector<zabbix::Trigger>> FakeZabbixApi::GetHostGroupTriggers(bool countUnknown,
                                                                         const std::string& ackStatus,
                                                                         const std::string& group) {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kHostGroupTriggers, {group}, false, countUnknown, ackStatus)) return fail(*e);
  auto it = groupTriggers_.find(group);
  if (it == groupTriggers_.end()) return std::vector<zabbix::Trigger>{};
  return it->second;
}

Result<zabbix::Trigger> FakeZabbixApi::GetTriggerByID(const std::string& triggerID, bool hideAck) {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kTriggerByID, {triggerID}, hideAck)) return fail(*e);
  for (const auto& t : triggers_)
    if (t.TriggerID == triggerID && !hidden(t, hideAck)) return t;
  return fail(Error(fmt::format("trigger '{}' not found", triggerID), ErrorKind::kNotFound));
}

Result<std::vector<zabbix::Trigger>> FakeZabbixApi::GetTriggersByIDs(const std::vector<std::string>& triggerIDs,
                                                                     bool hideAck) {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kTriggersByIDs, triggerIDs, hideAck)) return fail(*e);
  std::vector<zabbix::Trigger> out;
  for (const auto& t : triggers_)
    if (std::find(triggerIDs.begin(), triggerIDs.end(), t.TriggerID) != triggerIDs.end() && !hidden(t, hideAck))
      out.push_back(t);
  return out;
}

Result<std::vector<zabbix::Event>> FakeZabbixApi::GetEventsByIDs(const std::vector<std::string>& eventIDs) {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kEventsByIDs, eventIDs)) return fail(*e);
  std::vector<zabbix::Event> out;
  for (const auto& ev : events_)
    if (std::find(eventIDs.begin(), eventIDs.end(), ev.EventID) != eventIDs.end()) out.push_back(ev);
  return out;
}

Result<std::vector<zabbix::Event>> FakeZabbixApi::GetProblems() {
  std::lock_guard lock(mu_);
  if (auto e = record(Query::kProblems)) return fail(*e);
  std::vector<zabbix::Event> out;
  for (const auto& ev : events_)
    if (ev.Value == 1 && (ev.RecoveryEventID.empty() || ev.RecoveryEventID == "0")) out.push_back(ev);
  return out;
}

}  // namespace relvane::testsupport
