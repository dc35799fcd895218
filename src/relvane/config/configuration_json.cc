#include "platform/json_writer.h"
#include "platform/url_query.h"
#include "relvane/config/configuration.h"

namespace relvane {

namespace {

void writeMap(platform::JSONWriter& w, const std::map<std::string, std::string>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.key(k).string(v);  // std::map: ascending keys
  w.endObject();
}

}  // namespace

std::string configurationJSON(const Configuration& c) {
  platform::JSONWriter w;
  w.reserve(1024);
  w.beginObject();
  w.key("AgentX").beginObject();
  w.key("Address").string(c.AgentX.Address);
  w.key("Net").string(c.AgentX.Net);
  w.key("ReconnectInterval").integer(c.AgentX.ReconnectInterval.count());
  w.key("Timeout").integer(c.AgentX.Timeout.count());
  w.key("AnswerDeadline").integer(c.AgentX.AnswerDeadline.count());
  w.endObject();
  w.key("HTTP").beginObject();
  w.key("Net").string(c.HTTP.Net);
  w.key("Listen").string(c.HTTP.Listen);
  w.key("AllowFrom").beginArray();
  for (const auto& a : c.HTTP.AllowFrom) w.string(a);
  w.endArray();
  // The token is never published; its file's path is no secret.
  w.key("TokenFile").string(c.HTTP.TokenFile);
  w.endObject();
  w.key("ConfigFile").string(c.ConfigFile);
  w.key("CacheLifeTime").integer(c.CacheLifeTime.count());
  w.key("StateDirectory").string(c.StateDirectory);
  w.key("MappingTable").beginObject();
  w.key("RebuildInterval").integer(c.MappingTable.RebuildInterval.count());
  w.key("ProblemTriggerInterval").integer(c.MappingTable.ProblemTriggerInterval.count());
  w.key("AllowManualRebuild").boolean(c.MappingTable.AllowManualRebuild);
  w.endObject();
  w.key("InternalStatus").beginObject();
  w.key("Enabled").boolean(c.InternalStatus.Enabled);
  w.key("ShowConf").boolean(c.InternalStatus.ShowConf);
  w.key("Endpoint").string(c.InternalStatus.Endpoint);
  w.endObject();
  const Snmp& s = c.SNMP;
  w.key("SNMP").beginObject();
  w.key("BaseOID").string(s.BaseOID);
  w.key("TrapOID").string(s.TrapOID);
  w.key("ProblemTrapOID").string(s.ProblemTrapOID);
  w.key("ClearTrapOID").string(s.ClearTrapOID);
  w.key("ProblemBaseOID").string(s.ProblemBaseOID);
  w.key("ProblemMinSeverity").integer(s.ProblemMinSeverity);
  w.key("ProblemHideAck").boolean(s.ProblemHideAck);
  w.key("ProblemTagFilter").string(s.ProblemTagFilter);
  w.key("TrapTimer").integer(s.TrapTimer);
  w.key("NotificationLogSize").integer(s.NotificationLogSize);
  w.key("HeartbeatInterval").integer(s.HeartbeatInterval.count());
  w.key("StatusBaseOID").string(s.StatusBaseOID);
  w.key("OIDGroups");
  writeMap(w, s.OIDGroups);
  w.key("Hostgroups").beginObject();
  w.key("CountUnknown").boolean(s.Hostgroups.CountUnknown);
  w.key("CountAcknowledgeStatus").string(s.Hostgroups.CountAcknowledgeStatus);
  w.key("BaseOID").string(s.Hostgroups.BaseOID);
  w.key("Groups");
  writeMap(w, s.Hostgroups.Groups);
  w.endObject();
  w.key("ProblemTrapsEnabled").boolean(s.ProblemTrapsEnabled);
  w.key("OIDSuffixTrapsEnabled").boolean(s.OIDSuffixTrapsEnabled);
  w.endObject();
  // Secret, Token and User are never published, nor credentials written
  // into the endpoint.
  w.key("ZabbixAPI").beginObject();
  w.key("Timeout").integer(c.ZabbixAPI.Timeout.count());
  w.key("Endpoint").string(platform::withoutUserInfo(c.ZabbixAPI.Endpoint));
  w.key("PrefetchBatch").integer(c.ZabbixAPI.PrefetchBatch);
  w.key("BuildPageSize").integer(c.ZabbixAPI.BuildPageSize);
  w.key("CAFile").string(c.ZabbixAPI.CAFile);
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace relvane
