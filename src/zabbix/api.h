// The queries the daemon makes of Zabbix, as an interface: the rebuilds, the
// value handlers and the traps receive a ZabbixApi, so that a test can hand
// them a double instead of a server. Connection is the implementation.
// Every query may be called from many threads at once. Errors carry the
// server's texts, which callers log but never search: what they act on is
// the kind. A trigger asked for by id that the server does not return is an
// error of kind ErrorKind::kNotFound with the text "trigger '<id>' not
// found"; an answer of GetHostgroups or GetHostGroupTriggers saying "No
// results were found" (nothing matched) is of kind kNotFound too; a call
// that did not reach the server is of kind kUnavailable, or kTimeout when
// the time limit ran out.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "zabbix/triggers.h"

namespace relvane::zabbix {

class ZabbixApi {
 public:
  virtual ~ZabbixApi() = default;

  // The server's API version text, read when the connection was made.
  virtual const std::string& ZBXVersion() const = 0;

  // The host groups of these names.
  virtual Result<std::vector<hostgroup>> GetHostgroups(const std::vector<std::string>& names) = 0;
  // The triggers carrying an "OIDSuffix" tag.
  virtual Result<std::vector<Trigger>> GetOIDSuffixTriggers() = 0;
  // The triggers in problem; hideAck leaves out acknowledged problems.
  virtual Result<std::vector<Trigger>> GetProblemTriggers(bool hideAck) = 0;
  // The problem triggers of one host group, as the host-group counts read them.
  virtual Result<std::vector<Trigger>> GetHostGroupTriggers(bool countUnknown, const std::string& ackStatus,
                                                            const std::string& group) = 0;
  virtual Result<Trigger> GetTriggerByID(const std::string& triggerID, bool hideAck) = 0;
  // The triggers of the list in one call, each as GetTriggerByID gives it,
  // in the server's order; ids the server does not return are left out. An
  // empty list asks nothing and gives an empty list.
  virtual Result<std::vector<Trigger>> GetTriggersByIDs(const std::vector<std::string>& triggerIDs,
                                                        bool hideAck) = 0;

  // The trigger events of these ids in one call (event.get), in the
  // server's order; ids the server does not return are left out. An empty
  // list asks nothing.
  virtual Result<std::vector<Event>> GetEventsByIDs(const std::vector<std::string>& eventIDs) = 0;
  // The open trigger problems (problem.get), each with its event's id,
  // time, severity and acknowledgement; ObjectID is the trigger's id.
  virtual Result<std::vector<Event>> GetProblems() = 0;

 protected:
  ZabbixApi() = default;
  ZabbixApi(const ZabbixApi&) = default;
  ZabbixApi& operator=(const ZabbixApi&) = default;
};

}  // namespace relvane::zabbix
