#include "zabbix/transport.h"

#include <curl/curl.h>

#include <array>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

#include "zabbix/request.h"

namespace relvane::zabbix {
namespace {

// DNS answers and TLS sessions are shared between the handles. Connections
// are not: libcurl does not support sharing its connection cache between
// concurrently running handles; each handle keeps its own (HandlePool).
struct Share {
  CURLSH* sh = nullptr;
  std::array<platform::Mutex, CURL_LOCK_DATA_LAST> locks;  // leaves, one per kind of shared data

  // libcurl takes a lock in one callback and gives it back in the other: a
  // pair the analysis cannot follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->locks[data].unlock();
  }
};

Share& share() {
  // Never destroyed: handles of exiting threads may still use it.
  static Share* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* p = new Share;
    p->sh = curl_share_init();
    curl_share_setopt(p->sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(p->sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(p->sh, CURLSHOPT_USERDATA, p);
    curl_share_setopt(p->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(p->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return p;
  }();
  return *s;
}

// Easy handles with their kept-alive connections, each lent to one exchange
// at a time, the most recently used first: a call on any thread, a thread
// made for that one call included, finds a connection that is open and warm
// (no TCP or TLS handshake, no slow start again). curl_easy_reset clears the
// options but keeps the connections.
class HandlePool {
 public:
  // More idle handles than calls ever run at once are closed.
  static constexpr std::size_t kKeep = 16;

  CURL* take() {
    CURL* h = nullptr;
    {
      platform::MutexLock lock(mu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h) curl_easy_reset(h);
    else h = curl_easy_init();
    if (h) curl_easy_setopt(h, CURLOPT_SHARE, share().sh);
    return h;
  }
  void give(CURL* h) {
    {
      platform::MutexLock lock(mu_);
      if (idle_.size() < kKeep) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  platform::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

HandlePool& pool() {
  static HandlePool* p = new HandlePool;  // never destroyed, as the share
  return *p;
}

// One exchange's handle, back to the pool when the exchange is over.
struct Lease {
  CURL* h = pool().take();
  ~Lease() {
    if (h) pool().give(h);
  }
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

struct Sink {
  std::string* body;
  bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > kMaxAnswerBytes) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, len);
  return len;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& h) {
    if (curl_slist* l = curl_slist_append(list, h.c_str())) list = l;
  }
};

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Peer and host name are always verified; a CA file replaces the system
// store entirely (its directory too), so only the CAs it holds are trusted.
void applyTrust(CURL* h, const TLSTrust& trust) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace

std::string redactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

Result<HTTPAnswer> doPostRequest(const std::string& url, std::string_view method,
                                 const std::optional<Auth>& auth, std::chrono::nanoseconds timeout,
                                 std::string params, const TLSTrust& trust) {
  Request req = NewRequest(std::string(method), auth && auth->oldToken ? auth->token : std::string(),
                           std::move(params));
  const std::string body = req.toJSON();
  const std::string shown = redactURL(url);

  // The url must parse and name http or https.
  CURLU* u = curl_url();
  if (!u) return failf("failed to create request: out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  char* host = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) curl_url_get(u, CURLUPART_HOST, &host, 0);  // file: has none
  std::string schemeText = scheme ? scheme : "";
  std::string hostText = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK)
    return failf("failed to create request: parse {:?}: {}", shown, curl_url_strerror(uc));
  if (schemeText != "http" && schemeText != "https")
    return failf("failed to send request: Post {:?}: unsupported protocol scheme {:?}", shown,
                 schemeText);

  HeaderList headers;
  headers.add("Content-Type: application/json-rpc");
  headers.add("Expect:");  // no 100-continue round trip
  if (auth && !auth->oldToken) {
    if (!validHeaderValue(auth->token))
      return failf("failed to send request: Post {:?}: invalid header field value for {:?}", shown,
                   "Authorization");
    headers.add("Authorization: Bearer " + auth->token);
  }

  Lease lease;
  CURL* h = lease.h;
  if (!h) return failf("failed to create request: cannot create an HTTP client");
  HTTPAnswer answer;
  Sink sink{&answer.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeoutMs = 0;  // 0: no limit
  if (timeout.count() > 0)
    timeoutMs = static_cast<long>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 even where TLS offers HTTP/2, which sends every header name in
  // lower case: Zabbix before 7.2.5 finds "Authorization" only as spelled
  // here. One request at a time per connection gains nothing from HTTP/2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Proxies come from the environment, but a local server is never proxied.
  if (isLoopback(hostText)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip when the server offers it
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  applyTrust(h, trust);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers to our buffers; drop them before returning.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  answer.status = static_cast<int>(status);

  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    if (sink.tooLarge) why = fmt::format("answer larger than {} bytes", kMaxAnswerBytes);
    long verify = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout
                     : sink.tooLarge                ? ErrorKind::kGeneric
                                                    : ErrorKind::kUnavailable;
    // A refused certificate stays refused until someone changes it.
    if (auto tls = describeTLSFailure(rc, verify, why, trust)) {
      why = std::move(*tls);
      kind = ErrorKind::kRefused;
    }
    // Headers arrived: the failure happened while reading the body.
    const char* what = status != 0 ? "failed to read response body" : "failed to send request";
    return std::unexpected(Error(fmt::format("{}: Post {:?}: {}", what, shown, why), kind));
  }
  return answer;
}

}  // namespace relvane::zabbix
