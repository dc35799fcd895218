// The seven queries of the daemon: their exact parameters and answers.
#include <fmt/format.h>

#include "platform/json_writer.h"
#include "zabbix/conn.h"
#include "zabbix/pages.h"
#include "zabbix/parameters.h"

namespace relvane::zabbix {
namespace {

parameters expandedWithTags() {
  parameters p;
  p.ExpandDescription = true;
  p.ExpandExpression = true;
  p.SelectTags = "extend";
  return p;
}

parameters activeProblems() {
  parameters p;
  p.Active = true;
  p.RecentProblemOnly = true;
  p.SkipDependent = true;
  return p;
}

parameters singleExpanded() {
  parameters p;
  p.ExpandDescription = true;
  p.ExpandExpression = true;
  p.ResultLimit = 1;
  p.SelectTags = "extend";
  return p;
}

// A search that matched nothing is answered by some servers with an error
// whose texts say "No results were found": of kind kNotFound, so that the
// callers of the host-group queries read it as an empty answer without
// searching the text.
Error nothingMatched(const genericResponse& r, Error e) {
  constexpr std::string_view kNoResults = "No results were found";
  if (!r.isError() || e.kind() != ErrorKind::kGeneric || !e.trail().empty()) return e;
  if (r.apiErr.Data.find(kNoResults) == std::string::npos && r.apiErr.Message.find(kNoResults) == std::string::npos)
    return e;
  return Error(e.message(), ErrorKind::kNotFound);
}

}  // namespace

Result<std::vector<Trigger>> Connection::getTriggers(const parameters& params, bool nothingMatchedIsKind) {
  triggerResponse r;
  if (auto s = post("trigger.get", params.toJSON(), r); !s)
    return fail(nothingMatchedIsKind ? nothingMatched(r, std::move(s.error())) : std::move(s.error()));
  return std::move(r.Value);
}

Result<std::vector<Trigger>> Connection::getTriggersInPages(const parameters& query) {
  if (pageSize_ == 0) return getTriggers(query);
  // The same selection, ids only: cheap even for a large table.
  parameters idQuery = query;
  idQuery.ExpandDescription = false;
  idQuery.ExpandExpression = false;
  idQuery.SelectTags.clear();
  idQuery.SelectHosts.clear();
  idQuery.SelectGroups.clear();
  idQuery.SelectHostGroups.clear();
  idQuery.Output = {"triggerid"};
  std::vector<std::string> ids;
  {
    auto listed = getTriggers(idQuery);
    if (!listed) return fail(std::move(listed.error()));
    ids.reserve(listed->size());
    for (auto& t : *listed) ids.push_back(std::move(t.TriggerID));
  }
  return readInPages(ids, pageSize_, [this, &query](std::vector<std::string> page) {
    parameters p = query;
    p.TriggerIDs = std::move(page);
    return getTriggers(p);
  });
}

Result<std::vector<hostgroup>> Connection::GetHostgroups(const std::vector<std::string>& names) {
  parameters p;
  p.Output = {"groupid", "name"};
  platform::JSONWriter w;
  if (names.empty()) {
    w.null();  // the server reads a missing list as "no filter"
  } else {
    w.beginArray();
    for (const auto& n : names) w.string(n);
    w.endArray();
  }
  p.Filter["name"] = w.take();
  hostgroupResponse r;
  if (auto s = post("hostgroup.get", p.toJSON(), r); !s) return fail(nothingMatched(r, std::move(s.error())));
  return std::move(r.Value);
}

Result<std::vector<Trigger>> Connection::GetOIDSuffixTriggers() {
  parameters p = expandedWithTags();
  p.SelectHosts = {"hostid", "host"};
  p.Tags = {{{"tag", "OIDSuffix"}, {"Value", ""}}};
  return getTriggersInPages(p);
}

Result<std::vector<Trigger>> Connection::GetProblemTriggers(bool hideAck) {
  parameters p = expandedWithTags();
  p.WithLastUnacknowledgedEvents = hideAck;
  p.SelectHosts = {"hostid", "host"};
  p.Filter["value"] = "1";
  return getTriggersInPages(p);
}

Result<std::vector<Trigger>> Connection::GetHostGroupTriggers(bool countUnknown,
                                                              const std::string& ackStatus,
                                                              const std::string& group) {
  parameters p = activeProblems();
  p.Group = group;
  // "selectGroups" is deprecated in 6.2 and ignored from 7.2 on, which would
  // leave every trigger without groups.
  if (hasHostGroupSelect()) p.SelectHostGroups = {"groupid", "name"};
  else p.SelectGroups = {"groupid", "name"};
  if (!countUnknown) p.Filter["state"] = "0";
  if (ackStatus == "acknowledged") p.WithAcknowledgedEvents = true;
  else if (ackStatus == "unacknowledged") p.WithUnacknowledgedEvents = true;
  else if (ackStatus == "lastunacknowledged") p.WithLastUnacknowledgedEvents = true;
  return getTriggers(p, true);
}

Result<Trigger> Connection::GetTriggerByID(const std::string& triggerID, bool hideAck) {
  parameters p = singleExpanded();
  p.WithLastUnacknowledgedEvents = hideAck;
  p.TriggerIDs = {triggerID};
  p.SelectHosts = {"host"};
  auto list = getTriggers(p);
  if (!list) return fail(std::move(list.error()));
  if (list->empty())
    return std::unexpected(Error(fmt::format("trigger '{}' not found", triggerID), ErrorKind::kNotFound));
  return std::move(list->front());
}

Result<std::vector<Event>> Connection::GetEventsByIDs(const std::vector<std::string>& eventIDs) {
  // An empty "eventids" would be no filter at all.
  if (eventIDs.empty()) return std::vector<Event>{};
  // The members named exist from 5.4 to 8.0; "select_acknowledges" (gone in
  // 7.2) is not needed for the flag.
  platform::JSONWriter w;
  w.beginObject();
  w.key("output").beginArray();
  for (const char* m : {"eventid", "objectid", "clock", "value", "severity", "acknowledged", "r_eventid"}) w.string(m);
  w.endArray();
  w.key("eventids").beginArray();
  for (const auto& id : eventIDs) w.string(id);
  w.endArray();
  // Trigger events only: an id of another source is not one of ours.
  w.key("source").integer(0);
  w.key("object").integer(0);
  w.endObject();
  eventResponse r;
  if (auto s = post("event.get", w.take(), r); !s) return fail(std::move(s.error()));
  return std::move(r.Value);
}

Result<std::vector<Event>> Connection::GetProblems() {
  // problem.get has no selectHosts and no "value": the caller joins on
  // objectid, and every answer is a problem.
  platform::JSONWriter w;
  w.beginObject();
  w.key("output").beginArray();
  for (const char* m : {"eventid", "objectid", "clock", "severity", "acknowledged", "r_eventid"}) w.string(m);
  w.endArray();
  w.key("source").integer(0);
  w.key("object").integer(0);
  w.endObject();
  eventResponse r;
  if (auto s = post("problem.get", w.take(), r); !s) return fail(std::move(s.error()));
  for (auto& e : r.Value) e.Value = 1;
  return std::move(r.Value);
}

Result<std::vector<Trigger>> Connection::GetTriggersByIDs(const std::vector<std::string>& triggerIDs,
                                                          bool hideAck) {
  // An empty "triggerids" would be no filter at all: every trigger.
  if (triggerIDs.empty()) return std::vector<Trigger>{};
  // The query by id without its limit of one, so every record matches what
  // GetTriggerByID would return for it.
  parameters p = singleExpanded();
  p.ResultLimit = 0;
  p.WithLastUnacknowledgedEvents = hideAck;
  p.TriggerIDs = triggerIDs;
  p.SelectHosts = {"host"};
  return getTriggers(p);
}

}  // namespace relvane::zabbix
