#include "support/fake_zabbix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace relvane::testsupport {
namespace {

using nlohmann::json;

// Numeric precedence of "major.minor.patch" texts; unparsable parts are 0.
std::array<int, 3> versionParts(const std::string& v) {
  std::array<int, 3> out{0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3 && pos < v.size(); ++i) {
    int n = 0;
    while (pos < v.size() && v[pos] >= '0' && v[pos] <= '9') n = n * 10 + (v[pos++] - '0');
    out[i] = n;
    if (pos < v.size() && v[pos] == '.') ++pos;
    else break;
  }
  return out;
}

bool atLeast(const std::string& version, int major, int minor, int patch = 0) {
  return versionParts(version) >= std::array<int, 3>{major, minor, patch};
}

// What a server version does differently, as far as the daemon can tell.
// Every rule holds from its version on, so a version above the newest
// listed (8.0) behaves as 8.0.
struct Rules {
  bool apiTokens;         // 5.4: API tokens
  bool usernameLogin;     // 6.0: user.login takes "username", refuses "user"
  bool hostGroupSelect;   // 6.2: trigger.get takes "selectHostGroups"
  // 6.4: the token in "Authorization: Bearer". The body member "auth" is
  // refused from here on: stricter than 6.4 to 7.0 (they still take it,
  // with a deprecation notice; 7.2 refuses it), so that a client sending it
  // where the header is due fails at once.
  bool bearer;
  bool noSelectGroups;    // 7.2: "selectGroups" is gone (ignored: no "groups")
  bool headerAnyCase;     // 7.2.5: header names matched in any case (before: exactly)
  bool tagAutomatic;      // 8.0: each tag of selectTags "extend" has "automatic"
};

Rules rulesOf(const std::string& v) {
  return Rules{.apiTokens = atLeast(v, 5, 4),
               .usernameLogin = atLeast(v, 6, 0),
               .hostGroupSelect = atLeast(v, 6, 2),
               .bearer = atLeast(v, 6, 4),
               .noSelectGroups = atLeast(v, 7, 2),
               .headerAnyCase = atLeast(v, 7, 2, 5),
               .tagAutomatic = atLeast(v, 8, 0)};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Extent of the JSON value starting at s[i] (the body is already known to
// be valid JSON).
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !std::isspace(static_cast<unsigned char>(s[i])))
    ++i;
  return i;
}

// The raw text of a top-level member of a JSON object, or nullopt.
std::optional<std::string> rawMember(std::string_view s, std::string_view name) {
  auto ws = [&](std::size_t& i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  std::size_t i = 0;
  ws(i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    ws(i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::size_t keyEnd = skipValue(s, i);
    std::string key;
    try {
      key = json::parse(s.substr(i, keyEnd - i)).get<std::string>();
    } catch (...) {
      return std::nullopt;
    }
    i = keyEnd;
    ws(i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    ws(i);
    std::size_t valEnd = skipValue(s, i);
    if (key == name) return std::string(s.substr(i, valEnd - i));
    i = valEnd;
    ws(i);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    ++i;
  }
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  enum class Mode { kNormal, kStall, kStallBody, kEndless } mode = Mode::kNormal;
};

json errorBody(std::int64_t code, const std::string& message, const std::string& data, const json& id) {
  return json{{"jsonrpc", "2.0"},
              {"error", {{"code", code}, {"message", message}, {"data", data}}},
              {"id", id}};
}

Reply errorReply(std::int64_t code, const std::string& message, const std::string& data, const json& id) {
  return Reply{200, "application/json", errorBody(code, message, data, id).dump()};
}

Reply unexpectedParam(const std::string& where, const std::string& name, const json& id) {
  return errorReply(-32602, "Invalid params.",
                    "Invalid parameter \"" + where + "\": unexpected parameter \"" + name + "\".", id);
}

// A list of strings from a JSON text or list of texts.
std::vector<std::string> textList(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (!v.is_null()) {
    out.push_back(v.dump());
  }
  return out;
}

bool filterMatches(const json& filter, const std::string& actual) {
  for (const auto& want : textList(filter))
    if (want == actual) return true;
  return false;
}

// Selected fields of an object: "extend" (all), a list, or nothing.
json pick(const json& full, const json& select) {
  if (select.is_string() && select.get<std::string>() == "extend") return full;
  json out = json::object();
  if (select.is_array())
    for (const auto& f : select)
      if (f.is_string() && full.contains(f.get<std::string>())) out[f.get<std::string>()] = full[f.get<std::string>()];
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string RecordedRequest::header(std::string_view lowerName) const {
  auto it = headers.find(std::string(lowerName));
  return it == headers.end() ? std::string() : it->second;
}

FakeFault FakeFault::Error(std::int64_t code, std::string message, std::string data, int status) {
  FakeFault f;
  f.kind = Kind::kError;
  f.code = code;
  f.message = std::move(message);
  f.data = std::move(data);
  f.status = status;
  return f;
}
FakeFault FakeFault::Raw(int status, std::string contentType, std::string body) {
  FakeFault f;
  f.kind = Kind::kRaw;
  f.status = status;
  f.contentType = std::move(contentType);
  f.body = std::move(body);
  return f;
}
FakeFault FakeFault::None() {
  FakeFault f;
  f.kind = Kind::kNone;
  return f;
}
FakeFault FakeFault::EndedSession() {
  return Error(-32602, "Invalid params.", "Session terminated, re-login, please.");
}
FakeFault FakeFault::Stall() {
  FakeFault f;
  f.kind = Kind::kStall;
  return f;
}
FakeFault FakeFault::Endless() {
  FakeFault f;
  f.kind = Kind::kEndless;
  return f;
}
FakeFault FakeFault::StallBody() {
  FakeFault f;
  f.kind = Kind::kStallBody;
  return f;
}

struct FakeZabbix::State {
  Options options;
  int listenFd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::uint64_t releaseGeneration = 0;
  std::vector<std::thread> workers;
  std::set<int> connections;
  int accepted = 0;

  std::vector<FakeHostGroup> groups;
  std::vector<FakeTrigger> triggers;
  std::vector<FakeEvent> events;
  std::deque<std::pair<std::string, FakeFault>> faults;
  std::set<std::string> tokens;
  std::vector<std::string> issued;
  std::map<std::string, APITokenState> apiTokens;
  bool sessionsEndImmediately = false;
  std::string rendezvousMethod;
  int rendezvousCount = 0;
  int rendezvousWaiting = 0;
  bool rendezvousDone = false;
  std::chrono::milliseconds rendezvousLimit{0};
  std::vector<RecordedRequest> records;
  std::map<std::string, int, std::less<>> callCounts;
  std::mt19937_64 rng{std::random_device{}()};
  std::chrono::milliseconds answerDelay{0};
  std::deque<std::pair<std::string, std::chrono::milliseconds>> delays;

  std::string delayMethod;
  std::chrono::milliseconds delay{0};

  void acceptLoop();
  void serve(int fd);
  Reply handle(RecordedRequest& rec, const std::string& body);
  Reply answer(const RecordedRequest& rec, const json& req);
  Reply triggerGet(const json& params, const json& id);
  Reply hostgroupGet(const json& params, const json& id);
  Reply eventGet(const json& params, const json& id, const Rules& rules);
  // The events held that are open problems, as problem.get lists them.
  Reply problemGet(const json& params, const json& id);
  std::string newToken();
};

FakeZabbix::FakeZabbix() : FakeZabbix(Options{}) {}

FakeZabbix::FakeZabbix(Options options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
  s_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s_->listenFd < 0) throw std::runtime_error("fake zabbix: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(s_->options.port));
  // So that a server can start again on the port of one that just stopped
  // (its accepted connections inherit the option).
  int on = 1;
  ::setsockopt(s_->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s_->listenFd, 64) != 0)
    throw std::runtime_error(std::string("fake zabbix: bind/listen failed: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s_->port = ntohs(addr.sin_port);
  s_->acceptor = std::thread([st = s_.get()] { st->acceptLoop(); });
}

FakeZabbix::~FakeZabbix() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    for (int fd : s_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  s_->cv.notify_all();
  ::shutdown(s_->listenFd, SHUT_RDWR);
  if (s_->acceptor.joinable()) s_->acceptor.join();
  ::close(s_->listenFd);
  {
    std::lock_guard lock(s_->mu);
    workers.swap(s_->workers);
  }
  for (auto& t : workers) t.join();
}

std::string FakeZabbix::url() const {
  return "http://127.0.0.1:" + std::to_string(s_->port) + "/api_jsonrpc.php";
}
int FakeZabbix::port() const { return s_->port; }

void FakeZabbix::setVersion(std::string version) {
  std::lock_guard lock(s_->mu);
  s_->options.version = std::move(version);
}
void FakeZabbix::setHostGroups(std::vector<FakeHostGroup> groups) {
  std::lock_guard lock(s_->mu);
  s_->groups = std::move(groups);
}
void FakeZabbix::setEvents(std::vector<FakeEvent> events) {
  std::lock_guard lock(s_->mu);
  s_->events = std::move(events);
}

void FakeZabbix::setTriggers(std::vector<FakeTrigger> triggers) {
  std::lock_guard lock(s_->mu);
  s_->triggers = std::move(triggers);
}
void FakeZabbix::failNext(std::string method, FakeFault fault, int times) {
  std::lock_guard lock(s_->mu);
  for (int i = 0; i < times; ++i) s_->faults.emplace_back(method, fault);
}
void FakeZabbix::clearFaults() {
  std::lock_guard lock(s_->mu);
  s_->faults.clear();
}
void FakeZabbix::setAPIToken(std::string token, APITokenState state) {
  std::lock_guard lock(s_->mu);
  s_->apiTokens[std::move(token)] = state;
}
void FakeZabbix::endSessions() {
  std::lock_guard lock(s_->mu);
  s_->tokens.clear();
}
void FakeZabbix::setSessionsEndImmediately(bool on) {
  std::lock_guard lock(s_->mu);
  s_->sessionsEndImmediately = on;
  if (on) s_->tokens.clear();
}
void FakeZabbix::setRendezvous(std::string method, int count, std::chrono::milliseconds limit) {
  std::lock_guard lock(s_->mu);
  s_->rendezvousMethod = std::move(method);
  s_->rendezvousCount = count;
  s_->rendezvousWaiting = 0;
  s_->rendezvousDone = false;
  s_->rendezvousLimit = limit;
}
bool FakeZabbix::rendezvousMet() const {
  std::lock_guard lock(s_->mu);
  return s_->rendezvousDone;
}
void FakeZabbix::releaseStalls() {
  {
    std::lock_guard lock(s_->mu);
    ++s_->releaseGeneration;
  }
  s_->cv.notify_all();
}
std::vector<RecordedRequest> FakeZabbix::requests() const {
  std::lock_guard lock(s_->mu);
  return s_->records;
}
std::vector<RecordedRequest> FakeZabbix::requests(std::string_view method) const {
  std::lock_guard lock(s_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : s_->records)
    if (r.method == method) out.push_back(r);
  return out;
}
int FakeZabbix::calls(std::string_view method) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->callCounts.find(method);
  return it == s_->callCounts.end() ? 0 : it->second;
}
int FakeZabbix::accepted() const {
  std::lock_guard lock(s_->mu);
  return s_->accepted;
}
void FakeZabbix::clearRecords() {
  std::lock_guard lock(s_->mu);
  s_->records.clear();
  s_->callCounts.clear();
}
std::vector<std::string> FakeZabbix::issuedTokens() const {
  std::lock_guard lock(s_->mu);
  return s_->issued;
}
void FakeZabbix::setAnswerDelay(std::chrono::milliseconds delay) { setAnswerDelay("", delay); }

void FakeZabbix::setAnswerDelay(std::string method, std::chrono::milliseconds delay) {
  std::lock_guard lock(s_->mu);
  s_->delayMethod = std::move(method);
  s_->answerDelay = delay;
}

void FakeZabbix::State::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections.insert(fd);
    ++accepted;
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void FakeZabbix::State::serve(int fd) {
  std::string buf;
  char chunk[16384];
  auto closeConn = [&] {
    std::lock_guard lock(mu);
    connections.erase(fd);
    ::close(fd);
  };
  while (true) {
    // Read one request: headers, then Content-Length bytes of body.
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return closeConn();
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest rec;
    std::string head = buf.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    rec.requestLine = head.substr(0, lineEnd);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        rec.headerNames.push_back(line.substr(0, colon));
        rec.headers[lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    std::size_t length = 0;
    try {
      length = std::stoul(rec.header("content-length").empty() ? "0" : rec.header("content-length"));
    } catch (...) {
      return closeConn();
    }
    if (lower(rec.header("expect")) == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return closeConn();
    buf.erase(0, headerEnd + 4);
    while (buf.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return closeConn();
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::string body = buf.substr(0, length);
    buf.erase(0, length);

    Reply reply = handle(rec, body);
    if (reply.mode == Reply::Mode::kEndless) {
      // A result array whose elements never end, until the client leaves.
      std::string element = "{\"triggerid\":\"1\",\"description\":\"" + std::string(200, 'x') + "\"},";
      std::string piece;
      while (piece.size() < 64 * 1024) piece += element;
      auto chunked = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + data + "\r\n";
      };
      std::string endless = chunked(piece);
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunked("{\"jsonrpc\":\"2.0\",\"result\":[")))
        return closeConn();
      while (sendAll(fd, endless)) {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      return closeConn();
    }
    if (reply.mode != Reply::Mode::kNormal) {
      if (reply.mode == Reply::Mode::kStallBody) {
        std::string partial = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"jsonrpc\":\"2.0\",";
        sendAll(fd, partial);
      }
      std::unique_lock lock(mu);
      std::uint64_t gen = releaseGeneration;
      cv.wait(lock, [&] { return stopping || releaseGeneration != gen; });
      connections.erase(fd);
      ::close(fd);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: keep-alive\r\n\r\n" + reply.body;
    if (!sendAll(fd, out)) return closeConn();
  }
}

std::string FakeZabbix::State::newToken() {
  static constexpr char hex[] = "0123456789abcdef";
  std::string t(32, '0');
  for (char& c : t) c = hex[rng() & 0xF];
  return t;
}

Reply FakeZabbix::State::handle(RecordedRequest& rec, const std::string& body) {
  rec.body = body;
  json req;
  bool parsed = true;
  try {
    req = json::parse(body);
  } catch (...) {
    parsed = false;
  }
  if (parsed && req.is_object()) {
    if (req.contains("method") && req["method"].is_string()) rec.method = req["method"].get<std::string>();
    if (req.contains("auth") && req["auth"].is_string()) rec.auth = req["auth"].get<std::string>();
    if (req.contains("id") && req["id"].is_number_integer()) rec.id = req["id"].get<std::int64_t>();
    rec.params = rawMember(body, "params").value_or("");
  }

  std::optional<FakeFault> fault;
  {
    std::unique_lock lock(mu);
    records.push_back(rec);
    ++callCounts[rec.method];
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->first.empty() || it->first == rec.method) {
        fault = it->second;
        faults.erase(it);
        break;
      }
    }
    if (fault && fault->kind == FakeFault::Kind::kNone) fault.reset();
    if (!fault) {
      for (auto it = delays.begin(); it != delays.end(); ++it) {
        if (it->first.empty() || it->first == rec.method) {
          auto delay = it->second;
          delays.erase(it);
          cv.wait_for(lock, delay, [&] { return stopping; });
          break;
        }
      }
    }
    if (!fault && !rendezvousDone && rendezvousCount > 0 && rec.method == rendezvousMethod) {
      ++rendezvousWaiting;
      if (rendezvousWaiting >= rendezvousCount) {
        rendezvousDone = true;
        cv.notify_all();
      } else {
        cv.wait_for(lock, rendezvousLimit, [&] { return rendezvousDone || stopping; });
      }
    }
  }
  {
    std::unique_lock lock(mu);
    if (answerDelay > std::chrono::milliseconds::zero() && (delayMethod.empty() || delayMethod == rec.method)) {
      auto until = std::chrono::steady_clock::now() + answerDelay;
      cv.wait_until(lock, until, [&] { return stopping; });
    }
  }
  json id = parsed && req.is_object() && req.contains("id") ? req["id"] : json(nullptr);
  if (fault) {
    switch (fault->kind) {
      case FakeFault::Kind::kError: {
        Reply r = errorReply(fault->code, fault->message, fault->data, id);
        r.status = fault->status;
        return r;
      }
      case FakeFault::Kind::kRaw:
        return Reply{fault->status, fault->contentType, fault->body};
      case FakeFault::Kind::kStall:
        return Reply{0, "", "", Reply::Mode::kStall};
      case FakeFault::Kind::kStallBody:
        return Reply{0, "", "", Reply::Mode::kStallBody};
      case FakeFault::Kind::kEndless:
        return Reply{0, "", "", Reply::Mode::kEndless};
      case FakeFault::Kind::kNone:
        break;
    }
  }
  if (!parsed)
    return errorReply(-32700, "Parse error.", "Invalid JSON. An error occurred on the server while parsing the JSON text.", nullptr);
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string() ||
      req.value("jsonrpc", json()) != json("2.0"))
    return errorReply(-32600, "Invalid request.", "Invalid parameter \"/\": the parameter \"jsonrpc\" is missing or invalid.", id);
  return answer(rec, req);
}

Reply FakeZabbix::State::answer(const RecordedRequest& rec, const json& req) {
  const json id = req.value("id", json(nullptr));
  std::string version;
  {
    std::lock_guard lock(mu);
    version = options.version;
  }
  const Rules rules = rulesOf(version);
  const bool hasAuthMember = req.contains("auth");
  // Before 7.2.5 the header is found only under its exact name.
  const bool exactAuthorization = std::find(rec.headerNames.begin(), rec.headerNames.end(), "Authorization") !=
                                   rec.headerNames.end();
  const std::string authorization =
      rules.headerAnyCase || exactAuthorization ? rec.header("authorization") : std::string();

  // From 6.4 the token goes in the header only (see Rules::bearer).
  if (hasAuthMember && rules.bearer)
    return errorReply(-32600, "Invalid request.", "Invalid parameter \"/\": unexpected parameter \"auth\".", id);

  const json params = req.contains("params") ? req["params"] : json::array();
  const std::string& method = rec.method;

  if (method == "apiinfo.version" || method == "user.login") {
    if (hasAuthMember && !req["auth"].is_null())
      return errorReply(-32602, "Invalid params.",
                        "The \"" + method + "\" method must be called without the \"auth\" parameter.", id);
    // Refused in any case and on every version (7.0 refuses it, 7.2 too;
    // 6.0 ignores it): a token sent here is a client fault.
    if (rec.hasHeader("authorization"))
      return errorReply(-32602, "Invalid params.",
                        "The \"" + method + "\" method must be called without authorization header.", id);
    if (method == "apiinfo.version") {
      if (!(params.is_array() && params.empty()) && !(params.is_object() && params.empty()))
        return errorReply(-32602, "Invalid params.", "Invalid parameter \"/\": an array or object is expected.", id);
      return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", version}, {"id", id}}.dump()};
    }
    if (!params.is_object())
      return errorReply(-32602, "Invalid params.", "Invalid parameter \"/\": an array is not expected.", id);
    const std::string userKey = rules.usernameLogin ? "username" : "user";
    for (auto it = params.begin(); it != params.end(); ++it)
      if (it.key() != userKey && it.key() != "password" && it.key() != "userData")
        return unexpectedParam("/", it.key(), id);
    if (!params.contains(userKey))
      return errorReply(-32602, "Invalid params.", "Invalid parameter \"/\": the parameter \"" + userKey + "\" is missing.", id);
    std::lock_guard lock(mu);
    if (params[userKey] != json(options.user) || params.value("password", json()) != json(options.password))
      return errorReply(-32500, "Application error.",
                        "Incorrect user name or password or account is temporarily blocked.", id);
    std::string token = newToken();
    issued.push_back(token);
    if (!sessionsEndImmediately) tokens.insert(token);
    return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", token}, {"id", id}}.dump()};
  }

  if (method != "trigger.get" && method != "hostgroup.get" && method != "event.get" && method != "problem.get")
    return errorReply(-32601, "Method not found.", "Incorrect API \"" + method.substr(0, method.find('.')) + "\".", id);

  // Authenticated methods: the token from "auth" below 6.4, else the header.
  std::string token;
  if (rules.bearer) {
    if (authorization.rfind("Bearer ", 0) == 0) token = authorization.substr(7);
  } else if (hasAuthMember && req["auth"].is_string()) {
    token = req["auth"].get<std::string>();
  }
  if (token.empty()) return errorReply(-32602, "Invalid params.", "Not authorised.", id);
  {
    std::lock_guard lock(mu);
    auto api = apiTokens.find(token);
    if (api != apiTokens.end() && rules.apiTokens) {
      if (api->second == APITokenState::kDisabled)
        return errorReply(-32602, "Invalid params.", "Not authorized.", id);
      if (api->second == APITokenState::kExpired)
        return errorReply(-32500, "Application error.", "API token expired.", id);
    } else if (!tokens.count(token)) {
      // From 5.4 a 64-character token is looked up as an API token.
      if (token.size() == 64 && rules.apiTokens)
        return errorReply(-32602, "Invalid params.", "Not authorized.", id);
      return errorReply(-32602, "Invalid params.", "Session terminated, re-login, please.", id);
    }
  }
  if (!params.is_object())
    return errorReply(-32602, "Invalid params.", "Invalid parameter \"/\": an array is not expected.", id);
  if (method == "event.get") return eventGet(params, id, rules);
  if (method == "problem.get") return problemGet(params, id);
  return method == "trigger.get" ? triggerGet(params, id) : hostgroupGet(params, id);
}

Reply FakeZabbix::State::eventGet(const json& params, const json& id, const Rules& rules) {
  static const std::set<std::string> known = {"output", "eventids", "objectids", "source", "object", "value",
                                              "select_acknowledges", "sortfield", "sortorder", "limit"};
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!known.count(it.key())) return unexpectedParam("/", it.key(), id);
    if (it.key() == "select_acknowledges" && rules.noSelectGroups) return unexpectedParam("/", it.key(), id);
  }
  std::optional<std::unordered_set<std::string>> ids;
  if (params.contains("eventids") && !params["eventids"].is_null()) {
    auto list = textList(params["eventids"]);
    ids.emplace(list.begin(), list.end());
  }
  auto number = [&](const char* k, int dflt) {
    if (!params.contains(k)) return dflt;
    const json& v = params[k];
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) return std::atoi(v.get<std::string>().c_str());
    return dflt;
  };
  json result = json::array();
  // Every event held is a trigger's: another source or object finds none.
  if (number("source", 0) != 0 || number("object", 0) != 0)
    return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}.dump()};
  std::lock_guard lock(mu);
  for (const auto& e : events) {
    if (ids && !ids->count(e.eventid)) continue;
    json out = {{"eventid", e.eventid}, {"source", "0"}, {"object", "0"}, {"objectid", e.objectid},
                {"clock", std::to_string(e.clock)}, {"ns", "0"}, {"value", std::to_string(e.value)},
                {"acknowledged", e.acknowledged ? "1" : "0"}, {"name", ""},
                {"severity", std::to_string(e.severity)}, {"r_eventid", e.r_eventid}, {"c_eventid", "0"},
                {"correlationid", "0"}, {"userid", "0"}, {"suppressed", "0"}, {"opdata", ""}};
    if (params.contains("output")) out = pick(out, params["output"]);
    result.push_back(out);
  }
  return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}.dump()};
}

Reply FakeZabbix::State::problemGet(const json& params, const json& id) {
  static const std::set<std::string> known = {"output", "source", "object", "objectids", "eventids", "recent",
                                              "sortfield", "sortorder", "limit"};
  for (auto it = params.begin(); it != params.end(); ++it)
    if (!known.count(it.key())) return unexpectedParam("/", it.key(), id);
  json result = json::array();
  std::lock_guard lock(mu);
  for (const auto& e : events) {
    if (e.value != 1 || e.r_eventid != "0") continue;
    json out = {{"eventid", e.eventid}, {"source", "0"}, {"object", "0"}, {"objectid", e.objectid},
                {"clock", std::to_string(e.clock)}, {"ns", "0"}, {"r_eventid", "0"}, {"r_clock", "0"},
                {"r_ns", "0"}, {"correlationid", "0"}, {"userid", "0"}, {"name", ""},
                {"acknowledged", e.acknowledged ? "1" : "0"}, {"severity", std::to_string(e.severity)},
                {"suppressed", "0"}, {"opdata", ""}, {"urls", json::array()}};
    if (params.contains("output")) out = pick(out, params["output"]);
    result.push_back(out);
  }
  return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}.dump()};
}

Reply FakeZabbix::State::hostgroupGet(const json& params, const json& id) {
  // 7.2 refuses unknown parameters; refused here on every version, so that a
  // client sending one fails at once.
  for (auto it = params.begin(); it != params.end(); ++it)
    if (it.key() != "output" && it.key() != "filter") return unexpectedParam("/", it.key(), id);
  json filter = params.value("filter", json::object());
  json output = params.value("output", json("extend"));
  json result = json::array();
  std::lock_guard lock(mu);
  for (const auto& g : groups) {
    if (filter.is_object() && filter.contains("name") && !filter["name"].is_null() &&
        !filterMatches(filter["name"], g.name))
      continue;
    json full = {{"groupid", g.groupid}, {"name", g.name}, {"flags", "0"}, {"uuid", ""}};
    result.push_back(pick(full, output));
  }
  return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}.dump()};
}

Reply FakeZabbix::State::triggerGet(const json& params, const json& id) {
  std::string version;
  {
    std::lock_guard lock(mu);
    version = options.version;
  }
  const Rules rules = rulesOf(version);
  static const std::set<std::string> known = {
      "expandDescription", "expandExpression", "active", "only_true", "skipDependent",
      "withLastEventUnacknowledged", "withAcknowledgedEvents", "withUnacknowledgedEvents",
      "limit", "selectTags", "group", "output", "selectHosts", "selectGroups", "triggerids",
      "tags", "filter", "selectHostGroups"};
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!known.count(it.key())) return unexpectedParam("/", it.key(), id);
    if (it.key() == "selectHostGroups" && !rules.hostGroupSelect) return unexpectedParam("/", it.key(), id);
  }
  auto flag = [&](const char* k) { return params.contains(k) && params[k] == json(true); };
  const bool expandDescription = flag("expandDescription");
  const bool expandExpression = flag("expandExpression");
  std::optional<std::unordered_set<std::string>> ids;
  if (params.contains("triggerids") && !params["triggerids"].is_null()) {
    auto list = textList(params["triggerids"]);
    ids.emplace(list.begin(), list.end());
  }
  const json filter = params.value("filter", json::object());
  const json tagsFilter = params.value("tags", json::array());
  std::int64_t limit = params.contains("limit") && params["limit"].is_number_integer() ? params["limit"].get<std::int64_t>() : 0;

  json result = json::array();
  std::lock_guard lock(mu);
  std::string groupId;
  if (params.contains("group")) {
    std::string name = params["group"].is_string() ? params["group"].get<std::string>() : "";
    auto it = std::find_if(groups.begin(), groups.end(), [&](const FakeHostGroup& g) { return g.name == name; });
    if (it == groups.end())
      return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}.dump()};
    groupId = it->groupid;
  }
  for (const auto& t : triggers) {
    if (limit > 0 && static_cast<std::int64_t>(result.size()) >= limit) break;
    if (ids && !ids->count(t.triggerid)) continue;
    if (!groupId.empty() && std::find(t.groupids.begin(), t.groupids.end(), groupId) == t.groupids.end()) continue;
    if (flag("active") && t.status != "0") continue;
    if (flag("only_true") && t.value != 1) continue;
    if (flag("withLastEventUnacknowledged") && (t.value != 1 || t.acknowledged)) continue;
    if (flag("withUnacknowledgedEvents") && t.acknowledged) continue;
    if (flag("withAcknowledgedEvents") && !t.acknowledged) continue;
    if (filter.is_object()) {
      if (filter.contains("value") && !filterMatches(filter["value"], std::to_string(t.value))) continue;
      if (filter.contains("state") && !filterMatches(filter["state"], std::to_string(t.state))) continue;
      if (filter.contains("status") && !filterMatches(filter["status"], t.status)) continue;
      if (filter.contains("priority") && !filterMatches(filter["priority"], std::to_string(t.priority))) continue;
    }
    bool tagsOK = true;
    if (tagsFilter.is_array()) {
      // Each entry: a tag of that name whose value contains the given value.
      for (const auto& f : tagsFilter) {
        std::string name = f.value("tag", "");
        std::string contains = f.value("value", "");
        bool any = std::any_of(t.tags.begin(), t.tags.end(), [&](const FakeTag& tag) {
          return tag.tag == name && tag.value.find(contains) != std::string::npos;
        });
        if (!any) tagsOK = false;
      }
    }
    if (!tagsOK) continue;

    std::string description = t.description;
    if (expandDescription && !t.hosts.empty()) {
      replaceAll(description, "{HOST.NAME}", t.hosts.front().host);
      replaceAll(description, "{HOST.HOST}", t.hosts.front().host);
    }
    std::string expression = expandExpression || t.rawExpression.empty() ? t.expression : t.rawExpression;
    json out = {
        {"triggerid", t.triggerid}, {"expression", expression}, {"description", description},
        {"url", ""}, {"status", t.status}, {"value", std::to_string(t.value)},
        {"priority", std::to_string(t.priority)}, {"lastchange", std::to_string(t.lastchange)},
        {"comments", ""}, {"error", ""}, {"templateid", "0"}, {"type", "0"},
        {"state", std::to_string(t.state)}, {"flags", "0"}, {"recovery_mode", "0"},
        {"recovery_expression", ""}, {"correlation_mode", "0"}, {"correlation_tag", ""},
        {"manual_close", "0"}, {"opdata", ""}, {"event_name", ""}, {"uuid", ""}};
    if (params.contains("output")) out = pick(out, params["output"]);
    if (params.contains("selectTags")) {
      json tags = json::array();
      for (const auto& tag : t.tags) {
        json full = {{"tag", tag.tag}, {"value", tag.value}};
        if (rules.tagAutomatic) full["automatic"] = "0";  // a tag set by hand, not by discovery
        tags.push_back(pick(full, params["selectTags"]));
      }
      out["tags"] = tags;
    }
    if (params.contains("selectHosts")) {
      json hosts = json::array();
      for (const auto& h : t.hosts)
        hosts.push_back(pick({{"hostid", h.hostid}, {"host", h.host}, {"name", h.host}, {"status", "0"}}, params["selectHosts"]));
      out["hosts"] = hosts;
    }
    auto groupList = [&](const json& select) {
      json list = json::array();
      for (const auto& gid : t.groupids) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const FakeHostGroup& g) { return g.groupid == gid; });
        json full = {{"groupid", gid}, {"name", it == groups.end() ? "" : it->name}};
        list.push_back(pick(full, select));
      }
      return list;
    };
    if (params.contains("selectGroups") && !rules.noSelectGroups) out["groups"] = groupList(params["selectGroups"]);
    if (params.contains("selectHostGroups")) out["hostgroups"] = groupList(params["selectHostGroups"]);
    result.push_back(out);
  }
  return Reply{200, "application/json", json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}.dump()};
}

void FakeZabbix::delayNext(std::string method, std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(s_->mu);
  for (int i = 0; i < times; ++i) s_->delays.emplace_back(method, delay);
}

}  // namespace relvane::testsupport
