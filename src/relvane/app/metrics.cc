/*
 * Records what the daemon's observers report and hands it out again. Each observer call becomes
 * one short change under the store's lock, so the counters and "latest event" fields it touches
 * change together. timeRebuild wraps a rebuild in the same way, and render joins a snapshot of the
 * events with figures read at that moment.
 */
#include "relvane/app/metrics.h"

#include "relvane/app/metric_families.h"

namespace relvane {
namespace {

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

}  // namespace

// Expects a settled copy, as health() passes: the totals are summed from several counters here,
// and all fields should belong to the same moment.
HealthFigures HealthFigures::of(const MetricEvents& e) {
  HealthFigures h;
  h.lastCall = e.lastCall;
  h.lastFailedCall = e.lastFailedCall;
  h.lastOkCall = e.lastOkCall;
  h.base = e.base;
  h.problem = e.problem;
  h.connectionLosses = e.connectionLosses;
  h.reconnects = e.reconnects;
  h.lastLoss = e.lastLoss;
  h.lastReconnect = e.lastReconnect;
  h.sessionCloses = e.sessionCloses();
  h.lastClose = e.lastClose;
  h.lastReopen = e.lastReopen;
  h.lastCloseReason = e.lastCloseReason;
  h.lastConnectFailure = e.lastConnectFailure;
  h.lastConnectError = e.lastConnectError;
  h.notificationsSent = e.sent;
  h.notificationsFailed = e.notificationsFailed();
  h.notificationsQueued = e.queued;
  h.notificationsDropped = e.queueDropped;
  return h;
}

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

void Metrics::ZabbixCalls::callDone(std::string_view method, zabbix::CallOutcome outcome,
                                    std::chrono::nanoseconds latency, std::size_t answerBytes) {
  // Built before the lock is taken, which keeps the copying of the name and the clock reading out
  // of the locked part.
  MetricEvents::Call call{std::string(method), outcome, now()};
  store_.record([&](MetricEvents& e) {
    auto& m = e.method(method);
    ++m.outcomes[static_cast<std::size_t>(outcome)];
    m.latency.observe(latency);
    // A call that brought no body leaves the size of the previous answer in place.
    if (answerBytes > 0) e.lastAnswerBytes = answerBytes;
    (outcome == zabbix::CallOutcome::kOk ? e.lastOkCall : e.lastFailedCall) = call;
    // Moved last, since the line above still copies from call.
    e.lastCall = std::move(call);
  });
}

void Metrics::ZabbixCalls::relogin() {
  store_.record([](MetricEvents& e) { ++e.relogins; });
}

void Metrics::AgentX::requestReceived(agentx::pdu::Type type) {
  store_.record([type](MetricEvents& e) { ++e.requests[type]; });
}

void Metrics::AgentX::requestAnswered(agentx::pdu::Type type, std::chrono::nanoseconds handlerTime) {
  store_.record([&](MetricEvents& e) {
    // operator[] would create a histogram without bounds, holding just the +Inf bucket;
    // try_emplace gives a new type the handler bounds and leaves an existing histogram alone.
    e.handlerTimes.try_emplace(type, LatencyHistogram(kHandlerBuckets)).first->second.observe(handlerTime);
  });
}

void Metrics::AgentX::requestDropped(agentx::ServingRoles::Drop why) {
  store_.record([why](MetricEvents& e) { ++e.dropped[static_cast<std::size_t>(why)]; });
}

void Metrics::AgentX::connectionLost() {
  // The capture reads the clock before record() waits for the lock, so the time is that of the
  // event.
  store_.record([t = now()](MetricEvents& e) {
    ++e.connectionLosses;
    e.lastLoss = t;
  });
}

void Metrics::AgentX::reconnected() {
  store_.record([t = now()](MetricEvents& e) {
    ++e.reconnects;
    e.lastReconnect = t;
  });
}

void Metrics::AgentX::sessionClosed(std::string_view reason) {
  store_.record([&, t = now()](MetricEvents& e) {
    // This map has no transparent comparator, so the lookup needs a real string. Keys stay as
    // reported; closeReasonLabel() shortens them at scrape time.
    auto it = e.closes.find(std::string(reason));
    if (it == e.closes.end()) it = e.closes.emplace(std::string(reason), 0).first;
    ++it->second;
    e.lastClose = t;
    e.lastCloseReason = std::string(reason);
  });
}

void Metrics::AgentX::connectFailed(std::string_view error) {
  store_.record([&, t = now()](MetricEvents& e) {
    e.lastConnectFailure = t;
    e.lastConnectError = std::string(error);
  });
}

void Metrics::AgentX::sessionReopened() {
  store_.record([t = now()](MetricEvents& e) { e.lastReopen = t; });
}

void Metrics::Notifications::trapRequest(int status) {
  store_.record([status](MetricEvents& e) { ++e.trapRequests[status]; });
}

void Metrics::Notifications::notificationPrepared(bool problem) {
  store_.record([problem](MetricEvents& e) { ++(problem ? e.preparedProblem : e.preparedOIDSuffix); });
}

void Metrics::Notifications::notificationSent() {
  store_.record([](MetricEvents& e) { ++e.sent; });
}

void Metrics::Notifications::notificationFailed(NotifyFailure why) {
  store_.record([why](MetricEvents& e) { ++e.failed[static_cast<std::size_t>(why)]; });
}

void Metrics::Notifications::notificationQueued() {
  store_.record([](MetricEvents& e) { ++e.queued; });
}

void Metrics::Notifications::notificationsDropped(std::size_t n) {
  store_.record([n](MetricEvents& e) { e.queueDropped += n; });
}

Status Metrics::timeRebuild(RebuildKind kind, const std::function<Status()>& build) {
  const auto startedAt = now();
  // The steady clock measures the duration, as the wall clock may be set while the rebuild runs;
  // startedAt serves for display.
  const auto started = std::chrono::steady_clock::now();
  // Runs without the store's lock, so a long rebuild does not block observers or scrapes. If build
  // throws, nothing is recorded.
  Status st = build();
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  store_.record([&](MetricEvents& e) {
    auto& r = e.rebuild(kind);
    ++r.runs;
    if (!st) ++r.failures;
    r.ok = static_cast<bool>(st);
    // A successful run clears the error text of an earlier failure.
    r.error = st ? std::string() : st.error().text();
    r.startedAt = startedAt;
    r.took = took;
  });
  return st;
}

std::string Metrics::render(const ScrapeFigures& figures) const {
  // MetricSources holds references only, so both copies must live until the text is built.
  const MetricEvents events = store_.snapshot();
  const ProcessFigures process = ProcessFigures::now();
  return renderMetricFamilies({events, figures, process});
}

}  // namespace relvane
