#include "zabbix/conn.h"

#include <optional>

#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/semver.h"
#include "zabbix/call_observer.h"
#include "zabbix/transport.h"

namespace relvane::zabbix {
namespace {

// A call with a text result; used for the version and the login, never
// carries a token and never logs in again.
Result<std::string> getStringResult(const std::string& url, std::string_view method,
                                    std::chrono::nanoseconds timeout, std::string params,
                                    const TLSTrust& trust) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = doPostRequest(url, method, std::nullopt, timeout, std::move(params), trust);
  if (!answer) observeCall(method, started, failureOutcome(answer.error()), 0);
  if (!answer) return fail(std::move(answer.error()).annotate("failed to read response"));
  stringResponse r;
  r.setStatusCode(answer->status);
  const std::size_t bytes = answer->body.size();  // unmarshal may pad the body
  auto decoded = r.unmarshal(answer->body);
  observeCall(method, started, !decoded ? CallOutcome::kTransportError : r.isError() ? CallOutcome::kAPIError : CallOutcome::kOk,
              bytes);
  if (auto s = std::move(decoded); !s)
    return failf("failed to unmarshal response, status code: {}. err {}", answer->status,
                 s.error().text());
  // Invalid params: a login refused (wrong name or password), which stays
  // refused; other error answers may pass (a frontend without its database).
  if (r.isError()) return fail(Error(r.err().text(), r.code() == -32602 ? ErrorKind::kRefused : ErrorKind::kGeneric));
  return std::move(r.Value);
}

bool isReloginAnswer(const response& r) {
  return r.code() == -32602 && r.data().find("re-login") != std::string::npos;
}

// An answer refusing an API token. Zabbix answers a disabled token (or a
// disabled user) "Not authorized.", an expired one "API token expired." and
// a token it does not know as an ended session ("... re-login, please.").
bool isTokenRefusal(const response& r) {
  const std::string& d = r.data();
  return isReloginAnswer(r) || d.find("Not authorized") != std::string::npos ||
         d.find("Not authorised") != std::string::npos || d.find("token expired") != std::string::npos;
}

bool versionBelow(const std::string& version, std::string_view threshold) {
  return platform::CompareSemver(threshold, "v" + version) > 0;
}

}  // namespace

Result<std::string> GetZBXAPIVersion(const std::string& url, std::chrono::nanoseconds timeout,
                                     const TLSTrust& trust) {
  auto v = getStringResult(url, "apiinfo.version", timeout, "", trust);
  if (!v) return fail(std::move(v.error()).annotate("failed to get Zabbix Api version"));
  return v;
}

Result<std::unique_ptr<Connection>> Connection::NewConnection(std::string url, std::string username,
                                                              std::string password,
                                                              std::chrono::nanoseconds timeout,
                                                              TLSTrust trust, std::size_t pageSize) {
  auto c = Unconnected(std::move(url), std::move(username), std::move(password), timeout, std::move(trust), pageSize);
  if (auto s = c->connect(); !s) return fail(std::move(s.error()));
  return c;
}

Result<std::unique_ptr<Connection>> Connection::NewTokenConnection(std::string url, std::string apiToken,
                                                                   std::chrono::nanoseconds timeout,
                                                                   TLSTrust trust, std::size_t pageSize) {
  auto c = UnconnectedWithToken(std::move(url), std::move(apiToken), timeout, std::move(trust), pageSize);
  if (!c) return fail(std::move(c.error()));
  if (auto s = (*c)->connect(); !s) return fail(std::move(s.error()));
  return c;
}

std::unique_ptr<Connection> Connection::Unconnected(std::string url, std::string username, std::string password,
                                                    std::chrono::nanoseconds timeout, TLSTrust trust,
                                                    std::size_t pageSize) {
  std::unique_ptr<Connection> c(new Connection());
  c->url_ = std::move(url);
  c->username_ = std::move(username);
  c->password_ = std::move(password);
  c->timeout_ = timeout;
  c->trust_ = std::move(trust);
  c->pageSize_ = pageSize;
  return c;
}

Result<std::unique_ptr<Connection>> Connection::UnconnectedWithToken(std::string url, std::string apiToken,
                                                                     std::chrono::nanoseconds timeout,
                                                                     TLSTrust trust, std::size_t pageSize) {
  if (apiToken.empty())
    return fail(Error("failed to use the Zabbix API token: the token is empty", ErrorKind::kRefused));
  std::unique_ptr<Connection> c(new Connection());
  c->url_ = std::move(url);
  c->timeout_ = timeout;
  c->trust_ = std::move(trust);
  c->pageSize_ = pageSize;
  c->apiToken_ = true;
  platform::MutexLock lock(c->tokenMutex_);
  c->token_ = std::move(apiToken);
  return c;
}

Status Connection::connect() {
  platform::MutexLock lock(connectMutex_);
  if (connected_.load(std::memory_order_acquire)) return {};
  auto version = GetZBXAPIVersion(url_, timeout_, trust_);
  if (!version) return fail(std::move(version.error()));
  zbxVersion_ = std::move(*version);
  if (!apiToken_) {
    if (auto s = setAuthToken(); !s) return fail(std::move(s.error()));
  }
  noteNewerVersion();
  // Publishes zbxVersion_: written only before this, read only after it.
  connected_.store(true, std::memory_order_release);
  return {};
}

const std::string& Connection::ZBXVersion() const {
  static const std::string kNone;
  return connected() ? zbxVersion_ : kNone;
}

bool Connection::isOldLogon() const { return versionBelow(zbxVersion_, "v6"); }
bool Connection::isOldToken() const { return versionBelow(zbxVersion_, "v6.4"); }
bool Connection::hasHostGroupSelect() const { return !versionBelow(zbxVersion_, "v6.2"); }
// "8.1.0-0" is the lowest version above the 8.0 series.
bool Connection::isNewerThanKnown() const { return !versionBelow(zbxVersion_, "v8.1.0-0"); }

void Connection::noteNewerVersion() const {
  if (!isNewerThanKnown()) return;
  platform::logf("Zabbix API v{} is newer than the newest known ({}): using the {} rules",
                 platform::escapeControl(zbxVersion_), kNewestKnown, kNewestKnown);
}

Status Connection::setAuthToken() {
  // Members in ascending key order: "password" before "user"/"username".
  platform::JSONWriter w;
  w.beginObject()
      .key("password")
      .string(password_)
      .key(isOldLogon() ? "user" : "username")
      .string(username_)
      .endObject();
  auto token = getStringResult(url_, "user.login", timeout_, w.take(), trust_);
  if (!token)
    return fail(std::move(token.error()).annotate("failed to get Zabbix Api Authentication token"));
  platform::MutexLock lock(tokenMutex_);
  token_ = std::move(*token);
  return {};
}

Status Connection::post(std::string_view method, std::string params, response& answer) {
  if (!connected()) return fail(Error(std::string(kNotConnected), ErrorKind::kUnavailable));
  const bool oldToken = isOldToken();
  for (int relogins = 0;; ++relogins) {
    Auth auth{.token = {}, .oldToken = oldToken};
    {
      platform::MutexLock lock(tokenMutex_);
      auth.token = token_;
    }
    const auto started = std::chrono::steady_clock::now();
    auto http = doPostRequest(url_, method, auth, timeout_, params, trust_);
    if (!http) observeCall(method, started, failureOutcome(http.error()), 0);
    if (!http) return fail(std::move(http.error()).annotate("failed to read response"));
    answer.setStatusCode(http->status);
    const std::size_t bytes = http->body.size();  // unmarshal may pad the body
    auto decoded = answer.unmarshal(http->body);
    observeCall(method, started,
                !decoded ? CallOutcome::kTransportError : answer.isError() ? CallOutcome::kAPIError : CallOutcome::kOk,
                bytes);
    if (auto s = std::move(decoded); !s)
      return fail(std::move(s.error()).annotate("failed to unmarshal response"));
    if (!answer.isError()) return {};
    if (apiToken_) {
      // Nothing to log in with: the call fails as answered.
      if (isTokenRefusal(answer)) logTokenRefusal(answer);
      return fail(answer.err());
    }
    if (!isReloginAnswer(answer) || relogins == kMaxRelogins) return fail(answer.err());
    if (auto s = relogin(auth.token); !s) return s;
  }
}

Status Connection::relogin(const std::string& staleToken) {
  platform::UniqueLock lock(tokenMutex_);
  if (token_ != staleToken) return {};  // someone logged in since this call was sent
  if (loggingIn_) {
    const std::uint64_t round = loginRound_;
    while (loginRound_ == round) lock.wait(loginDone_);
    if (loginError_) return fail(*loginError_);
    return {};
  }
  loggingIn_ = true;
  lock.unlock();
  observeRelogin();
  // No lock is held during the exchange; setAuthToken stores the token.
  Status s = setAuthToken();
  lock.lock();
  loggingIn_ = false;
  ++loginRound_;
  loginError_ = s ? std::nullopt : std::optional<Error>(s.error());
  loginDone_.notify_all();
  return s;
}

void Connection::logTokenRefusal(const response& answer) {
  // The answer's texts, never the token.
  const Error e = answer.err();
  {
    platform::MutexLock lock(refusalMutex_);
    if (!refusalsLogged_.insert(e.text()).second) return;
  }
  platform::logf("Zabbix refused the API token: {}", platform::escapeControl(e.text()));
}

}  // namespace relvane::zabbix
