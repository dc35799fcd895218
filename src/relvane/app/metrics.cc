#include "relvane/app/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/mutex.h"
#include "platform/status_page.h"
#include "platform/thread_annotations.h"
#include "relvane/config/version.h"

namespace relvane {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

const char* outcomeName(zabbix::CallOutcome o) {
  switch (o) {
    case zabbix::CallOutcome::kOk: return "ok";
    case zabbix::CallOutcome::kAPIError: return "api_error";
    case zabbix::CallOutcome::kTransportError: return "transport_error";
    case zabbix::CallOutcome::kTimeout: return "timeout";
  }
  return "transport_error";
}

// "get", "getnext", ...: the PDU name without its "Type" prefix, lower case.
std::string pduName(agentx::pdu::Type t) {
  std::string name = agentx::pdu::String(t);
  if (name.starts_with("Type")) name.erase(0, 4);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

const char* dropName(agentx::ServingRoles::Drop d) {
  switch (d) {
    case agentx::ServingRoles::Drop::kResent: return "resent";
    case agentx::ServingRoles::Drop::kQueueFull: return "queue_full";
    case agentx::ServingRoles::Drop::kConnectionLost: return "connection_lost";
  }
  return "resent";
}

// "reasonTimeouts" -> "timeouts", "answered notOpen" -> "not_open".
std::string closeReasonName(std::string_view reason) {
  if (reason == "answered notOpen") return "not_open";
  std::string name(reason.starts_with("reason") ? reason.substr(6) : reason);
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    }
  }
  return out.empty() ? "other" : out;
}

const char* failureName(NotifyFailure f) {
  switch (f) {
    case NotifyFailure::kNoSession: return "no_session";
    case NotifyFailure::kTimeout: return "timeout";
    case NotifyFailure::kRefused: return "refused";
    case NotifyFailure::kError: return "error";
    case NotifyFailure::kQueueFull: return "queue_full";
  }
  return "error";
}

const char* kindName(RebuildKind k) { return k == RebuildKind::kBase ? "base" : "problem"; }

// A Zabbix call takes milliseconds to seconds (ZabbixAPI.Timeout, 10 s by
// default); an AgentX answer from a cache takes microseconds, one that
// waits for Zabbix as long as that call.
const prometheus::Histogram::BucketBoundaries kZabbixBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                 1,     2.5,  5,     10,   30};
const prometheus::Histogram::BucketBoundaries kHandlerBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                                  0.005,  0.01,    0.025,  0.05,  0.1,
                                                                  0.25,   0.5,     1,      2.5,   5};

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void addValue(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

// Process figures from /proc and the kernel's accounting.
struct ProcessFigures {
  double residentBytes = 0, virtualBytes = 0, openFds = 0, maxFds = 0, cpuSeconds = 0;
};

ProcessFigures processFigures() {
  ProcessFigures p;
  long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  if (statm >> size >> resident) {
    p.virtualBytes = size * static_cast<double>(page);
    p.residentBytes = resident * static_cast<double>(page);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    p.openFds += 1;
  if (p.openFds > 0) p.openFds -= 1;  // the directory's own descriptor
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.maxFds = static_cast<double>(lim.rlim_cur);
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0)
    p.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return p;
}

}  // namespace

struct Metrics::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  prometheus::Family<prometheus::Counter>& zabbixCalls =
      prometheus::BuildCounter()
          .Name("relvane_zabbix_api_requests_total")
          .Help("Zabbix JSON-RPC calls by method and outcome (ok, api_error, transport_error, timeout).")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& zabbixLatency =
      prometheus::BuildHistogram()
          .Name("relvane_zabbix_api_request_duration_seconds")
          .Help("Time of one Zabbix JSON-RPC exchange, by method.")
          .Register(*registry);
  prometheus::Counter& relogins = prometheus::BuildCounter()
                                      .Name("relvane_zabbix_api_relogins_total")
                                      .Help("Logins that replaced the token of an ended Zabbix session.")
                                      .Register(*registry)
                                      .Add({});
  prometheus::Gauge& lastAnswerBytes = prometheus::BuildGauge()
                                           .Name("relvane_zabbix_api_last_answer_bytes")
                                           .Help("Size of the body of the last Zabbix answer.")
                                           .Register(*registry)
                                           .Add({});

  prometheus::Family<prometheus::Counter>& agentxRequests =
      prometheus::BuildCounter()
          .Name("relvane_agentx_requests_total")
          .Help("Requests read from the master agent, by PDU type.")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& agentxHandler =
      prometheus::BuildHistogram()
          .Name("relvane_agentx_handler_duration_seconds")
          .Help("Time spent answering one Get or GetNext (value handlers and Zabbix calls included).")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& agentxDropped =
      prometheus::BuildCounter()
          .Name("relvane_agentx_dropped_requests_total")
          .Help("Requests left unanswered: resent while being answered, queue full, or of a lost connection.")
          .Register(*registry);
  prometheus::Counter& agentxLosses = prometheus::BuildCounter()
                                          .Name("relvane_agentx_connection_losses_total")
                                          .Help("Connections to the master agent that broke.")
                                          .Register(*registry)
                                          .Add({});
  prometheus::Counter& agentxReconnects = prometheus::BuildCounter()
                                              .Name("relvane_agentx_reconnects_total")
                                              .Help("New connections to the master agent after a loss.")
                                              .Register(*registry)
                                              .Add({});
  prometheus::Family<prometheus::Counter>& agentxCloses =
      prometheus::BuildCounter()
          .Name("relvane_agentx_sessions_closed_total")
          .Help("Sessions the master agent ended while the connection stood (a Close PDU, or notOpen to a "
                "request of ours), by reason; each is opened and registered again.")
          .Register(*registry);
  // The hot path's children, made once: Family::Add locks and hashes.
  prometheus::Counter& getRequests = agentxRequests.Add({{"type", "get"}});
  prometheus::Counter& getNextRequests = agentxRequests.Add({{"type", "getnext"}});
  prometheus::Histogram& getHandler = agentxHandler.Add({{"type", "get"}}, kHandlerBuckets);
  prometheus::Histogram& getNextHandler = agentxHandler.Add({{"type", "getnext"}}, kHandlerBuckets);

  prometheus::Family<prometheus::Counter>& trapRequests =
      prometheus::BuildCounter()
          .Name("relvane_trap_requests_total")
          .Help("Requests of /trap, by the HTTP status they were answered with.")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& prepared =
      prometheus::BuildCounter()
          .Name("relvane_notifications_prepared_total")
          .Help("Notifications asked for and prepared, by kind (oidsuffix, problem).")
          .Register(*registry);
  prometheus::Counter& sent = prometheus::BuildCounter()
                                  .Name("relvane_notifications_sent_total")
                                  .Help("Notifications the master agent accepted.")
                                  .Register(*registry)
                                  .Add({});
  prometheus::Family<prometheus::Counter>& failed =
      prometheus::BuildCounter()
          .Name("relvane_notifications_failed_total")
          .Help("Notifications not delivered, by cause (no_session, timeout, refused, error, queue_full).")
          .Register(*registry);
  prometheus::Counter& queued = prometheus::BuildCounter()
                                    .Name("relvane_notifications_queued_total")
                                    .Help("Notifications put into the timed queue (SNMP.TrapTimer > 0).")
                                    .Register(*registry)
                                    .Add({});
  prometheus::Counter& dropped = prometheus::BuildCounter()
                                     .Name("relvane_notifications_dropped_total")
                                     .Help("Notifications of the timed queue that lost their window to another.")
                                     .Register(*registry)
                                     .Add({});

  prometheus::Family<prometheus::Counter>& rebuilds = prometheus::BuildCounter()
                                                          .Name("relvane_rebuilds_total")
                                                          .Help("Rebuilds of the mapping table, by kind (base, problem).")
                                                          .Register(*registry);
  prometheus::Family<prometheus::Counter>& rebuildFailures =
      prometheus::BuildCounter()
          .Name("relvane_rebuild_failures_total")
          .Help("Rebuilds that failed and left the previous table in place, by kind.")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& rebuildDuration =
      prometheus::BuildGauge()
          .Name("relvane_rebuild_last_duration_seconds")
          .Help("Duration of the last rebuild, by kind.")
          .Register(*registry);

  // The children of one Zabbix method, made on its first call: Family::Add
  // builds a new metric (a histogram's buckets included) on every call.
  struct MethodMetrics {
    std::array<prometheus::Counter*, 4> outcomes{};
    prometheus::Histogram* latency = nullptr;
  };
  std::mutex methodsMu;
  std::map<std::string, MethodMetrics, std::less<>> methods;

  // The latest events for the status page; a leaf lock.
  mutable platform::Mutex healthMu;
  HealthFigures latest GUARDED_BY(healthMu);

  MethodMetrics& method(std::string_view name) {
    std::lock_guard lock(methodsMu);
    auto it = methods.find(name);
    if (it != methods.end()) return it->second;
    MethodMetrics m;
    const std::string n(name);
    for (auto o : {zabbix::CallOutcome::kOk, zabbix::CallOutcome::kAPIError, zabbix::CallOutcome::kTransportError,
                   zabbix::CallOutcome::kTimeout})
      m.outcomes[static_cast<std::size_t>(o)] = &zabbixCalls.Add({{"method", n}, {"outcome", outcomeName(o)}});
    m.latency = &zabbixLatency.Add({{"method", n}}, kZabbixBuckets);
    return methods.emplace(n, m).first->second;
  }

  Impl() {
    for (const char* m : {"apiinfo.version", "user.login", "hostgroup.get", "trigger.get"}) (void)method(m);
    for (const char* reason : {"resent", "queue_full", "connection_lost"}) agentxDropped.Add({{"reason", reason}});
    for (const char* kind : {"oidsuffix", "problem"}) prepared.Add({{"kind", kind}});
    for (const char* code : {"200", "400", "404", "503"}) trapRequests.Add({{"code", code}});
    for (auto f : {NotifyFailure::kNoSession, NotifyFailure::kTimeout, NotifyFailure::kRefused, NotifyFailure::kError,
                   NotifyFailure::kQueueFull})
      failed.Add({{"cause", failureName(f)}});
    for (auto k : {RebuildKind::kBase, RebuildKind::kProblem}) {
      rebuilds.Add({{"kind", kindName(k)}});
      rebuildFailures.Add({{"kind", kindName(k)}});
    }
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
Metrics::~Metrics() = default;

void Metrics::callDone(std::string_view method, zabbix::CallOutcome outcome, std::chrono::nanoseconds latency,
                       std::size_t answerBytes) {
  auto& m = impl_->method(method);
  m.outcomes[static_cast<std::size_t>(outcome)]->Increment();
  m.latency->Observe(seconds(latency));
  if (answerBytes > 0) impl_->lastAnswerBytes.Set(static_cast<double>(answerBytes));
  HealthFigures::Call call{std::string(method), outcome, std::chrono::system_clock::now()};
  platform::MutexLock lock(impl_->healthMu);
  if (outcome != zabbix::CallOutcome::kOk) impl_->latest.lastFailedCall = call;
  else impl_->latest.lastOkCall = call;
  impl_->latest.lastCall = std::move(call);
}

void Metrics::relogin() { impl_->relogins.Increment(); }

void Metrics::requestReceived(agentx::pdu::Type type) {
  if (type == agentx::pdu::TypeGet) return impl_->getRequests.Increment();
  if (type == agentx::pdu::TypeGetNext) return impl_->getNextRequests.Increment();
  impl_->agentxRequests.Add({{"type", pduName(type)}}).Increment();
}

void Metrics::requestAnswered(agentx::pdu::Type type, std::chrono::nanoseconds handlerTime) {
  if (type == agentx::pdu::TypeGet) return impl_->getHandler.Observe(seconds(handlerTime));
  if (type == agentx::pdu::TypeGetNext) return impl_->getNextHandler.Observe(seconds(handlerTime));
  impl_->agentxHandler.Add({{"type", pduName(type)}}, kHandlerBuckets).Observe(seconds(handlerTime));
}

void Metrics::requestDropped(agentx::ServingRoles::Drop why) {
  impl_->agentxDropped.Add({{"reason", dropName(why)}}).Increment();
}

void Metrics::connectionLost() {
  impl_->agentxLosses.Increment();
  platform::MutexLock lock(impl_->healthMu);
  impl_->latest.lastLoss = std::chrono::system_clock::now();
}
void Metrics::reconnected() {
  impl_->agentxReconnects.Increment();
  platform::MutexLock lock(impl_->healthMu);
  impl_->latest.lastReconnect = std::chrono::system_clock::now();
}

void Metrics::connectFailed(std::string_view error) {
  platform::MutexLock lock(impl_->healthMu);
  impl_->latest.lastConnectFailure = std::chrono::system_clock::now();
  impl_->latest.lastConnectError = std::string(error);
}

void Metrics::sessionClosed(std::string_view reason) {
  impl_->agentxCloses.Add({{"reason", closeReasonName(reason)}}).Increment();
  platform::MutexLock lock(impl_->healthMu);
  ++impl_->latest.sessionCloses;
  impl_->latest.lastClose = std::chrono::system_clock::now();
  impl_->latest.lastCloseReason = std::string(reason);
}
void Metrics::sessionReopened() {
  platform::MutexLock lock(impl_->healthMu);
  impl_->latest.lastReopen = std::chrono::system_clock::now();
}

void Metrics::trapRequest(int status) { impl_->trapRequests.Add({{"code", std::to_string(status)}}).Increment(); }
void Metrics::notificationPrepared(bool problem) {
  impl_->prepared.Add({{"kind", problem ? "problem" : "oidsuffix"}}).Increment();
}
void Metrics::notificationSent() { impl_->sent.Increment(); }
void Metrics::notificationFailed(NotifyFailure why) { impl_->failed.Add({{"cause", failureName(why)}}).Increment(); }
void Metrics::notificationQueued() { impl_->queued.Increment(); }
void Metrics::notificationsDropped(std::size_t n) { impl_->dropped.Increment(static_cast<double>(n)); }

Status Metrics::timeRebuild(RebuildKind kind, const std::function<Status()>& build) {
  const auto startedAt = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  Status st = build();
  const auto took = std::chrono::steady_clock::now() - started;
  const prometheus::Labels labels{{"kind", kindName(kind)}};
  impl_->rebuilds.Add(labels).Increment();
  if (!st) impl_->rebuildFailures.Add(labels).Increment();
  impl_->rebuildDuration.Add(labels).Set(seconds(took));
  platform::MutexLock lock(impl_->healthMu);
  auto& r = kind == RebuildKind::kBase ? impl_->latest.base : impl_->latest.problem;
  ++r.runs;
  if (!st) ++r.failures;
  r.ok = static_cast<bool>(st);
  r.error = st ? std::string() : st.error().text();
  r.startedAt = startedAt;
  r.took = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  return st;
}

HealthFigures Metrics::health() const {
  HealthFigures h;
  {
    platform::MutexLock lock(impl_->healthMu);
    h = impl_->latest;
  }
  h.connectionLosses = static_cast<std::uint64_t>(impl_->agentxLosses.Value());
  h.reconnects = static_cast<std::uint64_t>(impl_->agentxReconnects.Value());
  h.notificationsSent = static_cast<std::uint64_t>(impl_->sent.Value());
  h.notificationsQueued = static_cast<std::uint64_t>(impl_->queued.Value());
  h.notificationsDropped = static_cast<std::uint64_t>(impl_->dropped.Value());
  double failed = 0;
  for (auto f : {NotifyFailure::kNoSession, NotifyFailure::kTimeout, NotifyFailure::kRefused, NotifyFailure::kError})
    failed += impl_->failed.Add({{"cause", failureName(f)}}).Value();
  h.notificationsFailed = static_cast<std::uint64_t>(failed);
  return h;
}

std::string Metrics::render(const ScrapeFigures& f) const {
  std::vector<MetricFamily> families = impl_->registry->Collect();

  auto hits = family("relvane_cache_hits_total", "Lookups answered by a cache, by cache (query, transaction).",
                     MetricType::Counter);
  addValue(hits, static_cast<double>(f.queryCacheHits), {{"cache", "query"}});
  addValue(hits, static_cast<double>(f.transactionCacheHits), {{"cache", "transaction"}});
  auto misses = family("relvane_cache_misses_total",
                       "Lookups a cache could not answer, by cache; a transaction-cache miss goes on to the query cache.",
                       MetricType::Counter);
  addValue(misses, static_cast<double>(f.queryCacheMisses), {{"cache", "query"}});
  addValue(misses, static_cast<double>(f.transactionCacheMisses), {{"cache", "transaction"}});
  auto entries = family("relvane_cache_entries",
                        "Entries held by a cache: triggers (query) or remembered AgentX transactions (transaction).",
                        MetricType::Gauge);
  addValue(entries, static_cast<double>(f.queryCacheEntries), {{"cache", "query"}});
  addValue(entries, static_cast<double>(f.transactionCacheEntries), {{"cache", "transaction"}});

  auto mapping = family("relvane_mapping_table_entries",
                        "Triggers placed in the mapping table, over all its groups (the status page's Elements).",
                        MetricType::Gauge);
  addValue(mapping, static_cast<double>(f.mappingTableEntries));
  auto built = family("relvane_mapping_table_build_timestamp_seconds",
                      "When the mapping table was last built, in seconds since 1970; 0 before the first build.",
                      MetricType::Gauge);
  addValue(built, f.mappingTableBuildTime > 0 ? static_cast<double>(f.mappingTableBuildTime) : 0.0);
  auto groups = family("relvane_hostgroup_table_entries", "Host groups found by the last base rebuild.",
                       MetricType::Gauge);
  addValue(groups, static_cast<double>(f.hostgroupTableEntries));

  auto subtrees = family("relvane_agentx_subtrees", "Subtrees the daemon serves, one AgentX session each.",
                         MetricType::Gauge);
  addValue(subtrees, static_cast<double>(f.subtrees));
  auto registered = family("relvane_agentx_registered_subtrees",
                           "Subtrees registered with the master agent right now; below relvane_agentx_subtrees "
                           "while a connection is lost.",
                           MetricType::Gauge);
  addValue(registered, static_cast<double>(f.registeredSubtrees));

  auto info = family("relvane_build_info", "The daemon's version and build time (seconds since 1970); always 1.",
                     MetricType::Gauge);
  addValue(info, 1, {{"build_time", BUILD_TIME}, {"version", VERSION}});
  auto threads = family("relvane_threads", "Threads of the process.", MetricType::Gauge);
  addValue(threads, static_cast<double>(platform::taskCount()));

  // The process figures under the names every Prometheus client library uses.
  ProcessFigures p = processFigures();
  auto start = family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                      MetricType::Gauge);
  addValue(start, std::chrono::duration<double>(f.startTime.time_since_epoch()).count());
  auto rss = family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
  addValue(rss, p.residentBytes);
  auto vsz = family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge);
  addValue(vsz, p.virtualBytes);
  auto fds = family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
  addValue(fds, p.openFds);
  auto maxFds = family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
  addValue(maxFds, p.maxFds);
  auto cpu = family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricType::Counter);
  addValue(cpu, p.cpuSeconds);

  for (auto* fam : {&hits, &misses, &entries, &mapping, &built, &groups, &subtrees, &registered, &info, &threads,
                    &start, &rss, &vsz, &fds, &maxFds, &cpu})
    families.push_back(std::move(*fam));

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace relvane
