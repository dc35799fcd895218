// The families of "/metrics", one row each: name, help, type, label names
// and the source of its samples. A family that gives no sample (no session
// closed yet) is left out of the text.
#pragma once

#include <prometheus/metric_family.h>

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relvane/app/metric_events.h"

namespace relvane {

struct ScrapeFigures;

// Process figures from /proc and the kernel's accounting.
struct ProcessFigures {
  double residentBytes = 0, virtualBytes = 0, openFds = 0, maxFds = 0, cpuSeconds = 0;
  static ProcessFigures now();
};

// What a family's samples are read from.
struct MetricSources {
  const MetricEvents& events;
  const ScrapeFigures& scrape;
  const ProcessFigures& process;
};

// The samples of one family; label values in the order of its row's names.
class Samples {
 public:
  Samples(std::span<const char* const> labelNames, prometheus::MetricFamily& family)
      : names_(labelNames), family_(family) {}
  void add(double value, std::initializer_list<std::string> labelValues = {});
  void add(const LatencyHistogram& h, std::initializer_list<std::string> labelValues = {});

 private:
  std::vector<prometheus::ClientMetric::Label> labels(std::initializer_list<std::string> values) const;
  std::span<const char* const> names_;
  prometheus::MetricFamily& family_;
};

struct MetricFamilyRow {
  const char* name;
  const char* help;
  prometheus::MetricType type;
  std::vector<const char*> labels;
  void (*source)(const MetricSources&, Samples&);
};

// The table, in the order of the exposition.
std::span<const MetricFamilyRow> metricFamilies();

// The exposition text of every row.
std::string renderMetricFamilies(const MetricSources& sources);

// Label values: "ok", "getnext", "queue_full", "timeouts", ...
const char* outcomeLabel(zabbix::CallOutcome o);
std::string pduLabel(agentx::pdu::Type t);
const char* dropLabel(std::size_t drop);
std::string closeReasonLabel(std::string_view reason);
const char* failureLabel(std::size_t failure);
const char* rebuildLabel(RebuildKind k);

}  // namespace relvane
