// The one Zabbix JSON-RPC API connection of the process. Created once
// (reads the API version, logs in), then used by many threads at once:
// requests are never serialised behind one another; only the token is
// guarded. Errors carry the server's texts; a trigger that the server does
// not return by id is an error of kind ErrorKind::kNotFound with the text
// "trigger '<id>' not found", as is (with the server's text) an answer of the
// host-group queries saying "No results were found".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "zabbix/api.h"
#include "zabbix/result.h"
#include "zabbix/tls.h"
#include "zabbix/triggers.h"

namespace relvane::zabbix {

struct parameters;

// The server's API version text ("apiinfo.version", sent without a token).
// Error: "failed to get Zabbix Api version: %v".
Result<std::string> GetZBXAPIVersion(const std::string& url, std::chrono::nanoseconds timeout,
                                     const TLSTrust& trust = {});

class Connection final : public ZabbixApi {
 public:
  // Reads the API version and logs in; a failure leaves nothing behind.
  // Every exchange of the connection verifies an https server by trust.
  // pageSize: triggers per call when a whole list (the tagged triggers, the
  // triggers in problem) is read in pages; 0 reads each list in one call.
  static Result<std::unique_ptr<Connection>> NewConnection(std::string url, std::string username,
                                                           std::string password,
                                                           std::chrono::nanoseconds timeout,
                                                           TLSTrust trust = {},
                                                           std::size_t pageSize = kDefaultPageSize);

  // Reads the API version and uses the API token for every later call: no
  // login is ever made. Below 6.4 the token goes in the body member "auth",
  // from 6.4 in "Authorization: Bearer". The token is not tried here: a
  // refused token fails the calls (see post) until Zabbix accepts it again.
  static Result<std::unique_ptr<Connection>> NewTokenConnection(std::string url, std::string apiToken,
                                                                std::chrono::nanoseconds timeout,
                                                                TLSTrust trust = {},
                                                                std::size_t pageSize = kDefaultPageSize);

  // A page of 2,000 triggers took about 0.8 s on a real Zabbix 7.0 server,
  // well inside the default time limit of 10 s.
  static constexpr std::size_t kDefaultPageSize = 2000;

  // A connection made but not connected yet: every query fails with
  // kNotConnected until connect() succeeds. For a daemon that must start
  // (and keep trying) while Zabbix is unreachable.
  static std::unique_ptr<Connection> Unconnected(std::string url, std::string username, std::string password,
                                                 std::chrono::nanoseconds timeout, TLSTrust trust = {},
                                                 std::size_t pageSize = kDefaultPageSize);
  // The same with an API token; an empty token is an error of kind kRefused.
  static Result<std::unique_ptr<Connection>> UnconnectedWithToken(std::string url, std::string apiToken,
                                                                  std::chrono::nanoseconds timeout,
                                                                  TLSTrust trust = {},
                                                                  std::size_t pageSize = kDefaultPageSize);
  // Reads the API version and logs in (an API token: the version only);
  // nothing once it has succeeded. An error of kind kRefused will not pass
  // by itself (a refused certificate or login); others may (Zabbix down,
  // a time-out). One thread calls it at a time.
  Status connect() EXCLUDES(connectMutex_);
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // The text of that error, of kind kUnavailable.
  static constexpr std::string_view kNotConnected = "not connected to the Zabbix API yet";

  // Empty until connected.
  const std::string& ZBXVersion() const override;
  // The newest Zabbix whose rules the client knows. A later server gets
  // these rules (every rule holds from its version on); creating a
  // connection to one logs "Zabbix API v<version> is newer than the newest
  // known (8.0): using the 8.0 rules".
  static constexpr std::string_view kNewestKnown = "8.0";
  // Server above the newest known series (8.1.0 and later, pre-releases included).
  bool isNewerThanKnown() const;
  // True when the connection uses an API token rather than a login.
  bool usesAPIToken() const { return apiToken_; }

  // The queries of ZabbixApi.
  Result<std::vector<hostgroup>> GetHostgroups(const std::vector<std::string>& names) override;
  Result<std::vector<Trigger>> GetOIDSuffixTriggers() override;
  Result<std::vector<Trigger>> GetProblemTriggers(bool hideAck) override;
  Result<std::vector<Trigger>> GetHostGroupTriggers(bool countUnknown, const std::string& ackStatus,
                                                    const std::string& group) override;
  Result<Trigger> GetTriggerByID(const std::string& triggerID, bool hideAck) override;
  Result<std::vector<Event>> GetEventsByIDs(const std::vector<std::string>& eventIDs) override;
  Result<std::vector<Event>> GetProblems() override;
  Result<std::vector<Trigger>> GetTriggersByIDs(const std::vector<std::string>& triggerIDs,
                                                bool hideAck) override;

  // One JSON-RPC call with the current token; params is encoded JSON (empty
  // for none). An ended session (-32602 with "re-login" in its data) logs in
  // again and repeats the call, at most kMaxRelogins times per call; after
  // that the last error answer is returned. Callers that meet the end of the
  // same session together share one login. With an API token nothing is
  // retried: an answer refusing the token (not authorised, expired, an
  // unknown token) fails the call and is logged once per distinct text.
  Status post(std::string_view method, std::string params, response& answer) EXCLUDES(tokenMutex_);

  static constexpr int kMaxRelogins = 3;

  // The implementation may add members below; callers use only the above.
 private:
  Connection() = default;

  // Server below 6.0.0: logs in with "user" instead of "username".
  bool isOldLogon() const;
  // Server below 6.4.0: token in the body member "auth", not in a header.
  bool isOldToken() const;
  // Server at 6.2.0 or above: trigger host groups via "selectHostGroups".
  bool hasHostGroupSelect() const;
  // Logs the line above when the server is newer than the newest known.
  void noteNewerVersion() const;
  // Logs in and stores the new token.
  Status setAuthToken() EXCLUDES(tokenMutex_);
  // After an ended session seen with `staleToken`: logs in, unless another
  // caller already replaced that token or is logging in (then shares its
  // outcome).
  Status relogin(const std::string& staleToken) EXCLUDES(tokenMutex_);
  // nothingMatchedIsKind: an answer saying "No results were found" is an
  // error of kind kNotFound (the host-group counts read it as no trigger).
  Result<std::vector<Trigger>> getTriggers(const parameters& params, bool nothingMatchedIsKind = false);
  // The triggers that query selects, read in pages of pageSize_: their ids
  // first, then the records by id with the query's own filters, so a
  // trigger that left the selection in between is left out. The list is
  // in the order of the ids' answer.
  Result<std::vector<Trigger>> getTriggersInPages(const parameters& query);
  // Logs a refused API token, once per distinct answer text.
  void logTokenRefusal(const response& answer) EXCLUDES(refusalMutex_);

  std::string url_;
  std::string username_;
  std::string password_;
  std::chrono::nanoseconds timeout_{};
  TLSTrust trust_;
  std::size_t pageSize_ = kDefaultPageSize;
  // Written under connectMutex_ before connected_ is set, read only after:
  // connected_ publishes it, so readers take no lock.
  std::string zbxVersion_;
  // One connect at a time, held across its version and login exchanges;
  // the token lock is taken inside it (setAuthToken).
  platform::Mutex connectMutex_ ACQUIRED_BEFORE(tokenMutex_);
  std::atomic<bool> connected_{false};
  // Leaf locks: released around every exchange.
  platform::Mutex tokenMutex_;
  std::string token_ GUARDED_BY(tokenMutex_);
  // The one login in flight and the outcome of the last.
  std::condition_variable loginDone_;
  bool loggingIn_ GUARDED_BY(tokenMutex_) = false;
  std::uint64_t loginRound_ GUARDED_BY(tokenMutex_) = 0;
  std::optional<Error> loginError_ GUARDED_BY(tokenMutex_);
  bool apiToken_ = false;  // token_ is an API token, fixed for the connection's life
  platform::Mutex refusalMutex_;
  std::set<std::string> refusalsLogged_ GUARDED_BY(refusalMutex_);
};

}  // namespace relvane::zabbix
