// Notifications about one trigger, asked for over HTTP ("/trap"). A request
// prepares up to two: the OID-suffix trap (a mapped trigger, bindings at the
// OIDs its fields are served under) and the problem trap (any trigger that
// passes the problem filters, bindings under SNMP.ProblemTrapOID). Each is
// sent through a random subtree session, at once or through the timed
// queue. At once, the request waits for the master agent's answers (each
// bounded by the AgentX session timeout) and is answered 200 only when
// every notification was delivered, 503 otherwise, so a caller can retry;
// in queue mode it is answered 200 once queued, 503 when the queue's
// hand-off is full. Nothing prepared is 404 when the trigger is gone, not
// mapped or filtered out, and 503 when Zabbix could not be read or the
// mapping table was never built. A notification the master agent refuses
// is that request's failure, never the daemon's end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agentx/pdu/variable.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "relvane/config/configuration.h"
#include "relvane/layout/object_address.h"
#include "relvane/serve/session_directory.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/traps/timed_queue.h"
#include "relvane/traps/trap_observer.h"
#include "zabbix/api.h"
#include "zabbix/triggers.h"

namespace relvane {

// A prepared notification; never changed once made.
struct execution {
  zabbix::Trigger trigger;
  agentx::pdu::Variables payload;
  std::string ip;
};

class Traps {
 public:
  // What the traps work with; everything referenced outlives the Traps.
  struct Context {
    const Snmp& snmp;  // trap OIDs, the two kinds, problem filters, TrapTimer
    std::chrono::system_clock::time_point startTime;  // sysUpTime counts from it
    zabbix::ZabbixApi& api;                           // the trigger of a request
    const MappingTable& table;                        // where a trigger is served
    SessionDirectory& sessions;                       // what a notification goes through
    TrapObserver& observer;
  };

  // Checks SNMP.TrapOID: an invalid one is refused at start, before
  // anything connects.
  static Status checkConfiguration(const Snmp& snmp);
  // checkConfiguration, then the Traps.
  static Result<std::unique_ptr<Traps>> create(const Context& ctx);

  // Nothing when the kind is off.
  Result<std::optional<execution>> prepOIDSuffixTrapExecution(const std::string& triggerID,
                                                              const std::string& ip);
  Result<std::optional<execution>> prepProblemTrapExecution(const std::string& triggerID,
                                                            const std::string& ip);
  Status matchCreationFilters(const zabbix::Trigger* trigger) const;
  // The bindings for a trigger at the object address an OID template gives
  // (base + ".%d." + suffix), or at a parsed address.
  Result<agentx::pdu::Variables> createPayload(const zabbix::Trigger& t, const std::string& oidTemplate,
                                               bool problem) const;
  Result<agentx::pdu::Variables> createPayload(const zabbix::Trigger& t, const ObjectAddress& address,
                                               bool problem) const;

  // The "/trap" endpoint.
  void trapHandler(const platform::HttpRequest& req, platform::HttpResponse& resp);

  // Starts the timed-queue thread when SNMP.TrapTimer > 0 (queue mode).
  void startQueue();

  // Sends one notification through a random session.
  Status handleTrap(const execution& e);

  // Notifications handed to the timed queue and not yet taken by it; one
  // more is dropped (logged, counted, the request answered 503).
  static constexpr std::size_t kQueueCapacity = 64;

 private:
  explicit Traps(const Context& ctx) : ctx_(ctx) {}
  // Sends at once (immediate mode) or hands to the timed queue; logs the
  // outcome and returns the failure the request is answered with.
  Status executeTrap(execution e);

  Context ctx_;
  std::unique_ptr<TimedTrapQueue<execution>> queue_;
};

// The "triggerid" of the request: the form body's value wins over the query's.
Result<std::string> getTriggerID(const platform::HttpRequest& req);

}  // namespace relvane
