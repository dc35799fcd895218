// The sample triggers many tests start from, and the fake Zabbix of one
// release: written once here, changed where a test needs more.
#pragma once

#include <string>
#include <vector>

#include "support/fake_zabbix.h"
#include "zabbix/triggers.h"

namespace relvane::testsupport {

// A fake Zabbix that answers apiinfo.version with `version` ("6.0.0").
FakeZabbix::Options atVersion(std::string version);

// The tags that place a trigger: its OID suffix and its OID group.
zabbix::Tag suffixTag(std::string suffix);
zabbix::Tag groupTag(std::string group);

// A trigger with its id and the OIDSuffix tag and nothing else.
zabbix::Trigger taggedTrigger(std::string id, std::string suffix);

// Trigger 100, "Disk full on {HOST.NAME}" on host srv, in problem at
// severity 4, suffix 1: one tagged trigger for the client's tests.
std::vector<FakeTrigger> oneTaggedTrigger();

}  // namespace relvane::testsupport
