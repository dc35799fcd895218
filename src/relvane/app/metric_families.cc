/*
 * Turns recorded events, scrape figures and process figures into the exposition text.
 * renderMetricFamilies walks kFamilies in order, wraps a fresh family in a Samples object for each
 * row and calls the row's source, which picks its values out of the sources. Samples pairs those
 * values with the row's label names and fills the counter, gauge or histogram part. The label
 * helpers turn enum values and array indexes into text, so the order of their names must follow
 * the enums that the recorders index by. Nothing here takes the store's lock; Metrics::render
 * passes in a copy of the events.
 */
#include "relvane/app/metric_families.h"

#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "platform/status_page.h"
#include "relvane/app/metrics.h"
#include "relvane/config/version.h"

namespace relvane {

using prometheus::MetricType;

// The switch has no default, so a compiler can warn when an enumerator is added; the return after
// it serves values outside the enum. Each outcome needs its own text, or two samples of one method
// would carry the same labels.
const char* outcomeLabel(zabbix::CallOutcome o) {
  switch (o) {
    case zabbix::CallOutcome::kOk: return "ok";
    case zabbix::CallOutcome::kAPIError: return "api_error";
    case zabbix::CallOutcome::kTransportError: return "transport_error";
    case zabbix::CallOutcome::kTimeout: return "timeout";
  }
  return "transport_error";
}

// "get", "getnext", ...: the PDU name without its "Type" prefix, lower case.
std::string pduLabel(agentx::pdu::Type t) {
  std::string name = agentx::pdu::String(t);
  if (name.starts_with("Type")) name.erase(0, 4);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The names stand in the numeric order of ServingRoles::Drop, because requestDropped() counts
// under the enum's value. An index past the table gets the first name instead of reading beyond
// it.
const char* dropLabel(std::size_t drop) {
  static constexpr const char* kNames[kDropReasons] = {"resent", "queue_full", "connection_lost"};
  return drop < kDropReasons ? kNames[drop] : "resent";
}

// "reasonTimeouts" -> "timeouts", "answered notOpen" -> "not_open".
std::string closeReasonLabel(std::string_view reason) {
  // Needs its own case: the loop below drops the space and would give "answerednot_open".
  if (reason == "answered notOpen") return "not_open";
  std::string name(reason.starts_with("reason") ? reason.substr(6) : reason);
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      // A capital starts a new word, except at the very start: "reasonParseError" loses its prefix
      // and becomes "parse_error". A run of capitals is split letter by letter, so "PDU" would
      // give "p_d_u".
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    }
  }
  // Nothing is left when the reason is empty, is just "reason", or holds no letter or digit; the
  // label still needs a value.
  return out.empty() ? "other" : out;
}

// The order follows NotifyFailure, whose values index MetricEvents::failed. A new cause needs a
// name here and a larger kNotifyFailures.
const char* failureLabel(std::size_t failure) {
  static constexpr const char* kNames[kNotifyFailures] = {"no_session", "timeout", "refused", "error", "queue_full"};
  return failure < kNotifyFailures ? kNames[failure] : "error";
}

const char* rebuildLabel(RebuildKind k) { return k == RebuildKind::kBase ? "base" : "problem"; }

// Each figure is read on its own, and one that cannot be read stays 0 without holding up the
// others.
ProcessFigures ProcessFigures::now() {
  ProcessFigures p;
  long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages: 1000 pages
  // of 4096 bytes give 4096000 bytes.
  if (statm >> size >> resident) {
    p.virtualBytes = size * static_cast<double>(page);
    p.residentBytes = resident * static_cast<double>(page);
  }
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable /proc from throwing; a failed step sets
  // ec and ends the loop with the count reached so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    p.openFds += 1;
  // The test keeps the figure at 0, not -1, when the directory could not be opened.
  if (p.openFds > 0) p.openFds -= 1;  // the directory's own descriptor
  rlimit lim{};
  // rlim_cur is the soft limit, the one the kernel enforces; rlim_max is merely how far it may be
  // raised.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.maxFds = static_cast<double>(lim.rlim_cur);
  rusage ru{};
  // User and system time are added, seconds and microseconds apart: 2 s + 1 s and 600000 us +
  // 700000 us give 3 + 1.3 = 4.3.
  if (::getrusage(RUSAGE_SELF, &ru) == 0)
    p.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return p;
}

// Pairs names and values by position. The row's names decide how many labels come out: a missing
// value becomes an empty string, and a surplus one is ignored.
std::vector<prometheus::ClientMetric::Label> Samples::labels(std::initializer_list<std::string> values) const {
  std::vector<prometheus::ClientMetric::Label> out;
  auto v = values.begin();
  for (const char* name : names_) out.push_back({name, v != values.end() ? *v++ : std::string()});
  return out;
}

// The family's type picks the field to fill, and whatever is not a counter goes to the gauge. A
// histogram row must therefore use the other overload, or its sample would have no buckets.
void Samples::add(double value, std::initializer_list<std::string> labelValues) {
  prometheus::ClientMetric m;
  m.label = labels(labelValues);
  if (family_.type == MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  family_.metric.push_back(std::move(m));
}

// Prometheus buckets are cumulative while the stored counts are not, so a running sum converts
// them: counts {2, 0, 3} become 2, 2, 5. The last slot has no bound and is given +Inf; its sum
// equals sample_count, since observe() raises one bucket and the total together.
void Samples::add(const LatencyHistogram& h, std::initializer_list<std::string> labelValues) {
  prometheus::ClientMetric m;
  m.label = labels(labelValues);
  m.histogram.sample_count = h.count;
  m.histogram.sample_sum = h.sum;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.counts.size(); ++i) {
    cumulative += h.counts[i];
    m.histogram.bucket.push_back(
        {cumulative, i < h.bounds.size() ? h.bounds[i] : std::numeric_limits<double>::infinity()});
  }
  family_.metric.push_back(std::move(m));
}

namespace {

double count(std::uint64_t n) { return static_cast<double>(n); }

// Adds one sample per rebuild kind. With ranOnly a kind that has not run yet is skipped, so that a
// value such as a duration of 0 is not taken for a real run. The value parameter is a plain
// function pointer and accepts only lambdas without captures.
void forRebuilds(const MetricSources& s, Samples& out, double (*value)(const MetricEvents::Rebuild&), bool ranOnly) {
  for (auto k : {RebuildKind::kBase, RebuildKind::kProblem}) {
    const auto& r = k == RebuildKind::kBase ? s.events.base : s.events.problem;
    if (!ranOnly || r.runs > 0) out.add(value(r), {rebuildLabel(k)});
  }
}

// One row per family, in the order of the output. The source must pass label values in the order
// of the row's label names and use the add() that fits the row's type; neither is checked by the
// compiler. Sources are plain function pointers, so what they read has to come through
// MetricSources or from globals.
const std::vector<MetricFamilyRow> kFamilies = {
    // Zabbix API calls.
    {"relvane_zabbix_api_requests_total",
     "Zabbix JSON-RPC calls by method and outcome (ok, api_error, transport_error, timeout).", MetricType::Counter,
     {"method", "outcome"},
     [](const MetricSources& s, Samples& out) {
       // Every known method gives a sample for all outcomes, zeros included. The four methods set
       // up by the MetricEvents constructor thus give 4 x 4 = 16 samples before the first call.
       for (const auto& [name, m] : s.events.methods)
         for (std::size_t o = 0; o < kCallOutcomes; ++o)
           out.add(count(m.outcomes[o]), {name, outcomeLabel(static_cast<zabbix::CallOutcome>(o))});
     }},
    {"relvane_zabbix_api_request_duration_seconds", "Time of one Zabbix JSON-RPC exchange, by method.",
     MetricType::Histogram, {"method"},
     [](const MetricSources& s, Samples& out) {
       // A method without calls still shows a histogram, with every bucket at 0.
       for (const auto& [name, m] : s.events.methods) out.add(m.latency, {name});
     }},
    {"relvane_zabbix_api_relogins_total", "Logins that replaced the token of an ended Zabbix session.",
     MetricType::Counter, {}, [](const MetricSources& s, Samples& out) { out.add(count(s.events.relogins)); }},
    {"relvane_zabbix_api_last_answer_bytes", "Size of the body of the last Zabbix answer.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(count(s.events.lastAnswerBytes)); }},

    // AgentX.
    {"relvane_agentx_requests_total", "Requests read from the master agent, by PDU type.", MetricType::Counter,
     {"type"},
     [](const MetricSources& s, Samples& out) {
       // Get and GetNext are there from the start at 0; another type appears once its first
       // request has been counted.
       for (const auto& [type, n] : s.events.requests) out.add(count(n), {pduLabel(type)});
     }},
    {"relvane_agentx_handler_duration_seconds",
     "Time spent answering one Get or GetNext (value handlers and Zabbix calls included).", MetricType::Histogram,
     {"type"},
     [](const MetricSources& s, Samples& out) {
       // The constructor creates the Get and GetNext histograms; requestAnswered() adds one for
       // another type when it is first answered.
       for (const auto& [type, h] : s.events.handlerTimes) out.add(h, {pduLabel(type)});
     }},
    {"relvane_agentx_dropped_requests_total",
     "Requests left unanswered: resent while being answered, queue full, or of a lost connection.",
     MetricType::Counter, {"reason"},
     [](const MetricSources& s, Samples& out) {
       for (std::size_t d = 0; d < kDropReasons; ++d) out.add(count(s.events.dropped[d]), {dropLabel(d)});
     }},
    {"relvane_agentx_connection_losses_total", "Connections to the master agent that broke.", MetricType::Counter, {},
     [](const MetricSources& s, Samples& out) { out.add(count(s.events.connectionLosses)); }},
    {"relvane_agentx_reconnects_total", "New connections to the master agent after a loss.", MetricType::Counter, {},
     [](const MetricSources& s, Samples& out) { out.add(count(s.events.reconnects)); }},
    {"relvane_agentx_sessions_closed_total",
     "Sessions the master agent ended while the connection stood (a Close PDU, or notOpen to a request of ours), by "
     "reason; each is opened and registered again.",
     MetricType::Counter, {"reason"},
     [](const MetricSources& s, Samples& out) {
       // Different reasons can share a label: "answered notOpen" and "reasonNotOpen" both become
       // "not_open". Their counts are summed first, because a family must not hold two samples
       // with the same labels.
       std::map<std::string, std::uint64_t> byLabel;
       for (const auto& [reason, n] : s.events.closes) byLabel[closeReasonLabel(reason)] += n;
       for (const auto& [label, n] : byLabel) out.add(count(n), {label});
     }},
    {"relvane_agentx_subtrees", "Subtrees the daemon serves, one AgentX session each.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(count(s.scrape.subtrees)); }},
    {"relvane_agentx_registered_subtrees",
     "Subtrees registered with the master agent right now; below relvane_agentx_subtrees while a connection is lost.",
     MetricType::Gauge, {}, [](const MetricSources& s, Samples& out) { out.add(count(s.scrape.registeredSubtrees)); }},

    // Notifications.
    {"relvane_trap_requests_total", "Requests of /trap, by the HTTP status they were answered with.",
     MetricType::Counter, {"code"},
     [](const MetricSources& s, Samples& out) {
       // 200, 400, 404 and 503 are preset to 0; another status gets its series with its first
       // answer.
       for (const auto& [code, n] : s.events.trapRequests) out.add(count(n), {std::to_string(code)});
     }},
    {"relvane_notifications_prepared_total", "Notifications asked for and prepared, by kind (oidsuffix, problem).",
     MetricType::Counter, {"kind"},
     [](const MetricSources& s, Samples& out) {
       // The two counts are separate fields, and notificationPrepared() raises exactly one of them
       // per call, so their sum is the number prepared.
       out.add(count(s.events.preparedOIDSuffix), {"oidsuffix"});
       out.add(count(s.events.preparedProblem), {"problem"});
     }},
    {"relvane_notifications_sent_total", "Notifications the master agent accepted.", MetricType::Counter, {},
     [](const MetricSources& s, Samples& out) { out.add(count(s.events.sent)); }},
    {"relvane_notifications_failed_total",
     "Notifications not delivered, by cause (no_session, timeout, refused, error, queue_full).", MetricType::Counter,
     {"cause"},
     [](const MetricSources& s, Samples& out) {
       // Includes queue_full, which notificationsFailed() leaves out, so the sum over the causes
       // can exceed the failures shown through HealthFigures.
       for (std::size_t f = 0; f < kNotifyFailures; ++f) out.add(count(s.events.failed[f]), {failureLabel(f)});
     }},
    {"relvane_notifications_queued_total", "Notifications put into the timed queue (SNMP.TrapTimer > 0).",
     MetricType::Counter, {}, [](const MetricSources& s, Samples& out) { out.add(count(s.events.queued)); }},
    {"relvane_notifications_dropped_total", "Notifications of the timed queue that lost their window to another.",
     MetricType::Counter, {}, [](const MetricSources& s, Samples& out) { out.add(count(s.events.queueDropped)); }},

    // Rebuilds and the tables.
    {"relvane_rebuilds_total", "Rebuilds of the mapping table, by kind (base, problem).", MetricType::Counter,
     {"kind"},
     [](const MetricSources& s, Samples& out) {
       // Counters are shown from 0 on, also for a kind that has not run, so that a rate can catch
       // the first rebuild.
       forRebuilds(s, out, [](const MetricEvents::Rebuild& r) { return count(r.runs); }, false);
     }},
    {"relvane_rebuild_failures_total", "Rebuilds that failed and left the previous table in place, by kind.",
     MetricType::Counter, {"kind"},
     [](const MetricSources& s, Samples& out) {
       forRebuilds(s, out, [](const MetricEvents::Rebuild& r) { return count(r.failures); }, false);
     }},
    {"relvane_rebuild_last_duration_seconds", "Duration of the last rebuild, by kind.", MetricType::Gauge, {"kind"},
     [](const MetricSources& s, Samples& out) {
       // Before the first rebuild of either kind no sample is added, and the whole family is
       // missing from the text.
       forRebuilds(s, out, [](const MetricEvents::Rebuild& r) { return std::chrono::duration<double>(r.took).count(); },
                   true);
     }},
    {"relvane_mapping_table_entries",
     "Triggers placed in the mapping table, over all its groups (the status page's Elements).", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(static_cast<double>(s.scrape.mappingTableEntries)); }},
    {"relvane_mapping_table_build_timestamp_seconds",
     "When the mapping table was last built, in seconds since 1970; 0 before the first build.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) {
       // Zero and negative build times both come out as 0, the value the help text gives for "not
       // built yet".
       out.add(s.scrape.mappingTableBuildTime > 0 ? static_cast<double>(s.scrape.mappingTableBuildTime) : 0.0);
     }},
    {"relvane_hostgroup_table_entries", "Host groups found by the last base rebuild.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(count(s.scrape.hostgroupTableEntries)); }},

    // The caches.
    {"relvane_cache_hits_total", "Lookups answered by a cache, by cache (query, transaction).", MetricType::Counter,
     {"cache"},
     [](const MetricSources& s, Samples& out) {
       // Cache figures come from the ScrapeFigures the caller filled for this scrape, not from the
       // event store, so they may be slightly apart in time from the event counts.
       out.add(count(s.scrape.queryCacheHits), {"query"});
       out.add(count(s.scrape.transactionCacheHits), {"transaction"});
     }},
    {"relvane_cache_misses_total",
     "Lookups a cache could not answer, by cache; a transaction-cache miss goes on to the query cache.",
     MetricType::Counter, {"cache"},
     [](const MetricSources& s, Samples& out) {
       out.add(count(s.scrape.queryCacheMisses), {"query"});
       out.add(count(s.scrape.transactionCacheMisses), {"transaction"});
     }},
    {"relvane_cache_entries",
     "Entries held by a cache: triggers (query) or remembered AgentX transactions (transaction).", MetricType::Gauge,
     {"cache"},
     [](const MetricSources& s, Samples& out) {
       out.add(count(s.scrape.queryCacheEntries), {"query"});
       out.add(count(s.scrape.transactionCacheEntries), {"transaction"});
     }},

    // The build and the process, the latter under the names every
    // Prometheus client library uses.
    {"relvane_build_info", "The daemon's version and build time (seconds since 1970); always 1.", MetricType::Gauge,
     {"build_time", "version"}, [](const MetricSources&, Samples& out) { out.add(1, {BUILD_TIME, VERSION}); }},
    {"relvane_threads", "Threads of the process.", MetricType::Gauge, {},
     [](const MetricSources&, Samples& out) { out.add(static_cast<double>(platform::taskCount())); }},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) {
       // A duration in double keeps the fraction of a second; system_clock counts from the Unix
       // epoch, as the metric requires.
       out.add(std::chrono::duration<double>(s.scrape.startTime.time_since_epoch()).count());
     }},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(s.process.residentBytes); }},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(s.process.virtualBytes); }},
    {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(s.process.openFds); }},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, {},
     [](const MetricSources& s, Samples& out) { out.add(s.process.maxFds); }},
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter, {},
     [](const MetricSources& s, Samples& out) { out.add(s.process.cpuSeconds); }},
};

}  // namespace

// The span views the table itself, which lives until the process ends; it must not be used while
// static objects are still being initialized.
std::span<const MetricFamilyRow> metricFamilies() { return kFamilies; }

// Builds all families before serializing them in one go, so the text follows the order of the
// table.
std::string renderMetricFamilies(const MetricSources& sources) {
  std::vector<prometheus::MetricFamily> families;
  families.reserve(kFamilies.size());
  for (const auto& row : kFamilies) {
    prometheus::MetricFamily f;
    f.name = row.name;
    f.help = row.help;
    f.type = row.type;
    // Samples keeps a reference to f and a view of the row's labels. The source has to run before
    // f is moved into the list, and out must not be used after that.
    Samples out(row.labels, f);
    row.source(sources, out);
    if (!f.metric.empty()) families.push_back(std::move(f));
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return text.str();
}

}  // namespace relvane
