// An in-process fake Zabbix JSON-RPC server on the loopback interface (any
// free port). It behaves like the given server version (5.4 to 8.0; a later
// one as 8.0) where the daemon can tell: "user" vs "username" at login,
// "auth" vs "Authorization: Bearer", "selectGroups" vs "selectHostGroups"
// (and "selectGroups" ignored from 7.2), the header name matched exactly
// before 7.2.5, "automatic" in tags from 8.0, tokens refused by
// apiinfo.version and user.login, ended sessions, API tokens (active,
// disabled, expired); the rules are listed in one place, rulesOf in
// fake_zabbix.cc. It holds settable triggers, events and host groups,
// answers apiinfo.version, user.login, hostgroup.get, trigger.get and
// event.get (by id; "select_acknowledges" refused from 7.2), records
// every request and can be told to misbehave. Independent of any test
// framework, so small demo programs can link it too. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relvane::testsupport {

struct FakeTag {
  std::string tag;
  std::string value;
};

struct FakeHost {
  std::string hostid;
  std::string host;
};

struct FakeHostGroup {
  std::string groupid;
  std::string name;
};

struct FakeTrigger {
  std::string triggerid;
  std::string description;    // may hold {HOST.NAME}/{HOST.HOST}, expanded on request
  std::string expression;     // the expanded expression
  std::string rawExpression;  // sent when expansion is not asked for (empty: expression)
  std::string status = "0";   // "0" enabled
  int value = 0;              // 1 in problem
  std::int64_t lastchange = 0;
  int priority = 0;
  int state = 0;               // 1 unknown
  bool acknowledged = false;   // the last event is acknowledged
  std::vector<FakeTag> tags;
  std::vector<FakeHost> hosts;
  std::vector<std::string> groupids;
};

// A trigger's event (source 0, object 0) as event.get finds it by id.
struct FakeEvent {
  std::string eventid;
  std::string objectid;        // the trigger id
  std::int64_t clock = 0;
  int value = 1;               // 1 problem, 0 recovery
  int severity = 0;
  bool acknowledged = false;
  std::string r_eventid = "0";  // the recovery's id; "0" while open
};

struct RecordedRequest {
  std::string method;
  std::string body;                  // the HTTP body as sent
  std::string params;                // the "params" member exactly as sent ("" when absent)
  std::optional<std::string> auth;   // the "auth" member, when present
  std::int64_t id = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> headerNames;        // as sent, in their own case and order
  std::string requestLine;                     // "POST /api_jsonrpc.php HTTP/1.1"

  // The header's value, or "" when absent.
  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const { return headers.count(std::string(lowerName)) > 0; }
};

// A misbehaviour for the next request(s) of a method.
struct FakeFault {
  enum class Kind {
    kError,      // a JSON-RPC error answer (code, message, data) with the status
    kRaw,        // status + contentType + body as given
    kStall,      // no answer until released (or the server stops), then close
    kStallBody,  // headers and part of the body, then nothing until released
    kEndless,    // a chunked JSON body that never ends, sent as fast as read
    kNone,       // the usual answer: queued before a fault, lets requests pass
  };
  Kind kind = Kind::kError;
  int status = 200;
  std::int64_t code = 0;
  std::string message;
  std::string data;
  std::string contentType = "application/json";
  std::string body;

  static FakeFault Error(std::int64_t code, std::string message, std::string data, int status = 200);
  static FakeFault Raw(int status, std::string contentType, std::string body);
  // What a server answers for a session that has ended.
  static FakeFault EndedSession();
  static FakeFault Stall();
  static FakeFault StallBody();
  static FakeFault Endless();
  static FakeFault None();
};

class FakeZabbix {
 public:
  struct Options {
    std::string version = "7.2.0";  // what apiinfo.version answers
    std::string user = "Admin";
    std::string password = "zabbix";
    int port = 0;  // the loopback port to listen on; 0: any free one
  };

  FakeZabbix();
  explicit FakeZabbix(Options options);
  ~FakeZabbix();  // releases stalls, closes every connection, joins threads
  FakeZabbix(const FakeZabbix&) = delete;
  FakeZabbix& operator=(const FakeZabbix&) = delete;

  // "http://127.0.0.1:<port>/api_jsonrpc.php"
  std::string url() const;
  int port() const;

  void setVersion(std::string version);
  void setHostGroups(std::vector<FakeHostGroup> groups);
  void setTriggers(std::vector<FakeTrigger> triggers);
  void setEvents(std::vector<FakeEvent> events);

  // The next `times` requests of the method (any method when empty) get the
  // fault instead of their answer.
  void failNext(std::string method, FakeFault fault, int times = 1);
  // API tokens (Zabbix 5.4 and later): accepted by the authenticated methods
  // while active, never by apiinfo.version or user.login. A disabled token is
  // answered -32602 "Not authorized.", an expired one -32500 "API token
  // expired."; an unknown 64-character token "Not authorized." as well;
  // below 5.4 every API token is an unknown session. Setting a
  // token again changes its state; endSessions leaves API tokens alone.
  enum class APITokenState { kActive, kDisabled, kExpired };
  void setAPIToken(std::string token, APITokenState state = APITokenState::kActive);

  // Every token issued so far is no longer valid.
  void endSessions();
  // Tokens end as soon as they are issued: every authenticated call answers
  // the ended-session error.
  void setSessionsEndImmediately(bool on);
  // Requests of the method wait until `count` of them are waiting at once
  // (or `limit` passed); see rendezvousMet.
  void setRendezvous(std::string method, int count,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool rendezvousMet() const;
  // Lets every stalled request go (their connections are closed).
  void releaseStalls();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method) const;
  int calls(std::string_view method) const;
  // TCP connections accepted since the server started (not cleared).
  int accepted() const;
  void clearRecords();
  // Tokens issued by successful logins, oldest first.
  std::vector<std::string> issuedTokens() const;
  // The next `times` requests of the method (any method when empty) are
  // answered as usual, but only after `delay` (sooner when the server stops).
  void delayNext(std::string method, std::chrono::milliseconds delay, int times = 1);

  // Every answer to the method (any method when empty) is held back this
  // long (0: none), as by a busy server; sooner when the server stops.
  void setAnswerDelay(std::string method, std::chrono::milliseconds delay);
  void setAnswerDelay(std::chrono::milliseconds delay);

  // Forgets every fault that failNext queued and no request has taken yet.
  void clearFaults();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace relvane::testsupport
