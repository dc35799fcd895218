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
//
// A request may name the Zabbix event ("eventid", and "recoveryeventid" for
// a recovery): the notifications then state that event (value, time,
// severity) rather than the trigger as it is when the call arrives, and
// carry the event's ids and acknowledgement after the trigger's bindings.
// The trigger and the events are read once per request, side by side, and
// each read is bounded by the read deadline, which leaves the sending its
// share of the answer deadline: a Zabbix frontend that accepts and never
// answers costs the read deadline, after which a vouched caller's facts go
// out as when the read fails. A read's answer after that is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "agentx/pdu/variable.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/mutex.h"
#include "relvane/config/configuration.h"
#include "relvane/layout/object_address.h"
#include "relvane/serve/session_directory.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/traps/notification_log.h"
#include "relvane/traps/timed_queue.h"
#include "relvane/traps/trap_observer.h"
#include "relvane/values/answer_deadline.h"
#include "zabbix/api.h"
#include "zabbix/triggers.h"

namespace relvane {

enum class NotificationKind { kOIDSuffix, kProblem };

// "OID-suffix notification", "problem notification": the kind in log lines.
std::string_view kindName(NotificationKind kind);

// The event's facts as the caller (the media type) passed them, for when
// Zabbix's API cannot be read: "value", "severity", "clock", "acknowledged"
// (all four or none), "name", "expression", "hosts".
struct CallerFacts {
  bool present = false;
  std::int64_t value = 0;
  std::int64_t severity = 0;
  std::int64_t clock = 0;
  bool acknowledged = false;
  std::string name, expression, hosts;
};

// What a "/trap" request asks for. Event ids that are not decimal numbers
// (an unexpanded macro) are absent.
struct TrapParams {
  std::string triggerID;
  std::string eventID;          // the problem event
  std::string recoveryEventID;  // its recovery: the request is about the recovery
  bool update = false;          // an update of the problem (acknowledge, severity, close)
  CallerFacts facts;
};

// The event a notification states, as Zabbix holds it.
struct EventFacts {
  std::string eventID;          // the problem's: the key pairing raise and clear
  std::string recoveryEventID;  // empty while the problem is open
  bool acknowledged = false;
  bool update = false;
  bool fromCaller = false;  // Zabbix could not be read: the caller's facts, marked as such
};

// A prepared notification; never changed once made.
struct execution {
  zabbix::Trigger trigger;  // with the event's value, time and severity when one was named
  agentx::pdu::Variables payload;
  std::string ip;
  NotificationKind kind = NotificationKind::kOIDSuffix;
  std::optional<EventFacts> event;
  // A request waits for it: no session is waited for past this, so the
  // answer can say "not delivered" rather than "not confirmed".
  std::optional<std::chrono::steady_clock::time_point> sendBy;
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
    NotificationLog& log;  // numbers every notification sent, keeps the last ones
    // "/trap" is answered by then (below the shipped media type's 15 s
    // timeout): 503 "not confirmed" when a notification is still waiting
    // for snmpd, 503 "trigger not read" (nothing is sent later) while
    // Zabbix is. The Zabbix reads get readDeadline(answerDeadline).
    std::chrono::nanoseconds answerDeadline = kAnswerDeadline;
    // HTTP.Token or HTTP.AllowFrom admits the callers: only then are their
    // facts taken when Zabbix cannot be read.
    bool callerVouched = false;
  };
  static constexpr std::chrono::seconds kAnswerDeadline{10};
  // What the sending keeps of the answer deadline: snmpd takes a Notify in
  // milliseconds, the rest is room for a loaded machine.
  static constexpr std::chrono::seconds kSendAllowance{3};
  // What a request keeps of its answer deadline, after the wait for an
  // AgentX session, to answer (a quarter of a shorter deadline).
  static constexpr std::chrono::milliseconds kAnswerMargin{500};
  // The reads' bound: the answer deadline less kSendAllowance, and at least
  // half of it (7 s by default).
  static std::chrono::nanoseconds readDeadline(std::chrono::nanoseconds answerDeadline);
  // Zabbix reads in flight at once (a trigger and an event read per
  // request); one more waits for a read to end, within its deadline.
  static constexpr std::size_t kMaxReads = 16;

  // Checks SNMP.TrapOID: an invalid one is refused at start, before
  // anything connects.
  static Status checkConfiguration(const Snmp& snmp);
  // checkConfiguration, then the Traps.
  static Result<std::unique_ptr<Traps>> create(const Context& ctx);
  // Waits for the requests still at work past their answer.
  ~Traps();
  Traps(const Traps&) = delete;
  Traps& operator=(const Traps&) = delete;

  // What a heartbeat tells about the daemon.
  struct Heartbeat {
    std::optional<std::uint64_t> openProblems;  // nothing without a problem part
    bool zabbixReachable = false;
    std::int64_t lastZabbixRead = 0;  // Unix seconds; 0: never
  };
  // relvaneHeartbeatNotification: sysUpTime.0, snmpTrapOID.0, then the
  // open problems (when known), whether Zabbix answers and the time of the
  // last successful Zabbix read; handleTrap numbers it like any other.
  execution heartbeatExecution(const Heartbeat& h) const;

  // Nothing when the kind is off. Each reads the trigger itself.
  Result<std::optional<execution>> prepOIDSuffixTrapExecution(const std::string& triggerID,
                                                              const std::string& ip);
  Result<std::optional<execution>> prepProblemTrapExecution(const std::string& triggerID,
                                                            const std::string& ip);
  // The same from a trigger already read (the event applied to it).
  Result<std::optional<execution>> prepOIDSuffixTrap(zabbix::Trigger t, const std::string& ip,
                                                     const std::optional<EventFacts>& event) const;
  Result<std::optional<execution>> prepProblemTrap(zabbix::Trigger t, const std::string& ip,
                                                   const std::optional<EventFacts>& event) const;
  Status matchCreationFilters(const zabbix::Trigger* trigger) const;
  // The bindings for a trigger at the object address an OID template gives
  // (base + ".%d." + suffix), or at a parsed address.
  Result<agentx::pdu::Variables> createPayload(const zabbix::Trigger& t, const std::string& oidTemplate,
                                               bool problem) const;
  Result<agentx::pdu::Variables> createPayload(const zabbix::Trigger& t, const ObjectAddress& address,
                                               bool problem, const EventFacts* event = nullptr) const;
  // snmpTrapOID.0 of a notification: relvaneEventUpdateNotification for an
  // update, SNMP.ClearTrapOID (when set) for one stating value 0, else
  // SNMP.TrapOID.
  std::string trapOIDFor(const zabbix::Trigger& t, const EventFacts* event) const;

  // Both kinds for a request, from one trigger read with the events read
  // beside it (a second read only for SNMP.ProblemHideAck without an event).
  void prepareBoth(const TrapParams& params, const std::string& ip,
                   Result<std::optional<execution>>& base, Result<std::optional<execution>>& problem);

  // The "/trap" endpoint.
  void trapHandler(const platform::HttpRequest& req, platform::HttpResponse& resp);

  // Starts the timed-queue thread when SNMP.TrapTimer > 0 (queue mode).
  void startQueue();

  // Sends one notification through a random session, numbered: the number
  // is taken and logged before the Notify and the outcome logged after, so
  // a failed send uses its number up. One that never reaches this point (a
  // full hand-off, a window it lost in queue mode) takes no number: a gap
  // in the numbers is always a notification the log holds.
  Status handleTrap(const execution& e);

  // Notifications handed to the timed queue and not yet taken by it; one
  // more is dropped (logged, counted, the request answered 503).
  static constexpr std::size_t kQueueCapacity = 64;

 private:
  explicit Traps(const Context& ctx)
      : ctx_(ctx), reads_(std::make_unique<AnswerDeadline>(readDeadline(ctx.answerDeadline), kMaxReads)) {}
  // Sends at once (immediate mode) or hands to the timed queue; logs the
  // outcome and returns the failure the request is answered with.
  Status executeTrap(execution e);


  struct Job;
  // One request's preparation and sending, reported into the job.
  void serve(const TrapParams& params, const std::string& ip, Job& job);

  // A read's outcome by the read deadline (an eighth of it while another
  // read is overdue); past it an error of kind kTimeout saying how long it
  // was waited for.
  template <typename T>
  Result<T> bounded(AnswerDeadline::Pending<T>& read) const;

  Context ctx_;
  // The requests' Zabbix reads, on its bounded workers; each read has a key
  // of its own, so a request never takes another's older answer.
  std::unique_ptr<AnswerDeadline> reads_;
  std::atomic<std::uint64_t> readSerial_ = 0;
  std::unique_ptr<TimedTrapQueue<execution>> queue_;
  platform::Mutex jobsMu_;
  std::condition_variable jobsDone_;
  int jobs_ GUARDED_BY(jobsMu_) = 0;
};

// The "triggerid" of the request: the form body's value wins over the query's.
Result<std::string> getTriggerID(const platform::HttpRequest& req);
// Every parameter of the request, each taken as "triggerid" is.
Result<TrapParams> getTrapParams(const platform::HttpRequest& req);

// The event facts of a request from what Zabbix answered for its event ids:
// the problem event must be the trigger's problem, the recovery (if named)
// the trigger's recovery. Errors of kind kNotFound when an event is missing
// or not the trigger's.
Result<EventFacts> eventFacts(const TrapParams& params, const std::string& triggerID,
                              const std::vector<zabbix::Event>& events, zabbix::Trigger& t);

}  // namespace relvane
