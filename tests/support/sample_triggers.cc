#include "support/sample_triggers.h"

namespace relvane::testsupport {

FakeZabbix::Options atVersion(std::string version) {
  FakeZabbix::Options o;
  o.version = std::move(version);
  return o;
}

zabbix::Tag suffixTag(std::string suffix) { return {"OIDSuffix", std::move(suffix)}; }
zabbix::Tag groupTag(std::string group) { return {"OIDGroup", std::move(group)}; }

zabbix::Trigger taggedTrigger(std::string id, std::string suffix) {
  zabbix::Trigger t;
  t.TriggerID = std::move(id);
  t.Tags = {suffixTag(std::move(suffix))};
  return t;
}

std::vector<FakeTrigger> oneTaggedTrigger() {
  FakeTrigger t;
  t.triggerid = "100";
  t.description = "Disk full on {HOST.NAME}";
  t.expression = "last(/srv/vfs.fs.size)>90";
  t.value = 1;
  t.priority = 4;
  t.tags = {{"OIDSuffix", "1"}};
  t.hosts = {{"10084", "srv"}};
  return {t};
}

}  // namespace relvane::testsupport
