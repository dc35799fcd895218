#include "zabbix/parameters.h"

#include "platform/json_writer.h"

namespace relvane::zabbix {
namespace {

void flag(platform::JSONWriter& w, std::string_view key, bool v) {
  if (v) w.key(key).boolean(true);
}

void text(platform::JSONWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).string(v);
}

void list(platform::JSONWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.key(key).beginArray();
  for (const auto& s : v) w.string(s);
  w.endArray();
}

}  // namespace

std::string parameters::toJSON() const {
  platform::JSONWriter w;
  w.beginObject();
  flag(w, "expandDescription", ExpandDescription);
  flag(w, "expandExpression", ExpandExpression);
  flag(w, "active", Active);
  flag(w, "only_true", RecentProblemOnly);
  flag(w, "skipDependent", SkipDependent);
  flag(w, "withLastEventUnacknowledged", WithLastUnacknowledgedEvents);
  flag(w, "withAcknowledgedEvents", WithAcknowledgedEvents);
  flag(w, "withUnacknowledgedEvents", WithUnacknowledgedEvents);
  if (ResultLimit != 0) w.key("limit").integer(ResultLimit);
  text(w, "selectTags", SelectTags);
  text(w, "group", Group);
  list(w, "output", Output);
  list(w, "selectHosts", SelectHosts);
  list(w, "selectGroups", SelectGroups);
  list(w, "selectHostGroups", SelectHostGroups);
  list(w, "triggerids", TriggerIDs);
  if (!Tags.empty()) {
    w.key("tags").beginArray();
    for (const auto& m : Tags) {
      w.beginObject();
      for (const auto& [k, v] : m) w.key(k).string(v);  // std::map: byte order
      w.endObject();
    }
    w.endArray();
  }
  if (!Filter.empty()) {
    w.key("filter").beginObject();
    for (const auto& [k, v] : Filter) w.key(k).raw(v);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

}  // namespace relvane::zabbix
