// An in-memory zabbix::ZabbixApi: the daemon's queries answered from records
// a test sets, without a server, a connection or a login. For tests of what
// the daemon does with the answers (rebuilds, value handlers, traps); tests
// of what goes over the wire use the HTTP fake (fake_zabbix.h). Records every
// query and can be told to fail the next ones. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "zabbix/api.h"
#include "zabbix/triggers.h"

namespace relvane::testsupport {

class FakeZabbixApi final : public zabbix::ZabbixApi {
 public:
  enum class Query {
    kHostgroups,
    kOIDSuffixTriggers,
    kProblemTriggers,
    kHostGroupTriggers,
    kTriggerByID,
    kTriggersByIDs,
    kProblems,
    kEventsByIDs,
  };

  // One query as asked: the ids (by id), the host-group names (kHostgroups)
  // or the group (kHostGroupTriggers), and the flags it carried.
  struct Call {
    Query query;
    std::vector<std::string> args;
    bool hideAck = false;
    bool countUnknown = false;
    std::string ackStatus;
  };

  explicit FakeZabbixApi(std::string version = "6.0.14") : version_(std::move(version)) {}

  // The triggers Zabbix knows. By id they are found as they are; the
  // OID-suffix query gives those tagged "OIDSuffix", the problem query those
  // in problem (AlarmState 1). With hideAck, the ids marked acknowledged are
  // not returned by any query that takes the flag.
  void setTriggers(std::vector<zabbix::Trigger> triggers);
  void setAcknowledged(std::set<std::string> triggerIDs);
  void setHostgroups(std::vector<zabbix::hostgroup> groups);
  // The events Zabbix knows, found by their ids.
  void setEvents(std::vector<zabbix::Event> events);
  // What GetHostGroupTriggers answers for the group (nothing set: none).
  void setHostGroupTriggers(const std::string& group, std::vector<zabbix::Trigger> triggers);
  // The next n queries of the kind fail with the error.
  void failNext(Query query, Error error, int n = 1);

  std::vector<Call> calls() const;
  int count(Query query) const;

  // zabbix::ZabbixApi
  const std::string& ZBXVersion() const override { return version_; }
  Result<std::vector<zabbix::hostgroup>> GetHostgroups(const std::vector<std::string>& names) override;
  Result<std::vector<zabbix::Trigger>> GetOIDSuffixTriggers() override;
  Result<std::vector<zabbix::Trigger>> GetProblemTriggers(bool hideAck) override;
  Result<std::vector<zabbix::Trigger>> GetHostGroupTriggers(bool countUnknown, const std::string& ackStatus,
                                                            const std::string& group) override;
  Result<zabbix::Trigger> GetTriggerByID(const std::string& triggerID, bool hideAck) override;
  Result<std::vector<zabbix::Trigger>> GetTriggersByIDs(const std::vector<std::string>& triggerIDs,
                                                        bool hideAck) override;
  Result<std::vector<zabbix::Event>> GetEventsByIDs(const std::vector<std::string>& eventIDs) override;
  // The events set that are open problems (value 1, no recovery).
  Result<std::vector<zabbix::Event>> GetProblems() override;

 private:
  // Records the call; the error of a pending fault, if any. Holds mu_.
  std::optional<Error> record(Query query, std::vector<std::string> args = {}, bool hideAck = false,
                              bool countUnknown = false, std::string ackStatus = "");
  bool hidden(const zabbix::Trigger& t, bool hideAck) const;

  const std::string version_;
  mutable std::mutex mu_;
  std::vector<zabbix::Trigger> triggers_;
  std::set<std::string> acknowledged_;
  std::vector<zabbix::hostgroup> hostgroups_;
  std::vector<zabbix::Event> events_;
  std::map<std::string, std::vector<zabbix::Trigger>> groupTriggers_;
  std::map<Query, std::vector<Error>> faults_;
  std::vector<Call> calls_;
};

}  // namespace relvane::testsupport
