// Decoding a large "trigger.get" answer (the OID-suffix query of a big
// installation: 10,000 triggers, 3 tags and 2 hosts each) into Trigger
// records: our on-demand decoder against a DOM parse with nlohmann::json and
// conversion. Prints MB/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "zabbix/result.h"

namespace {

using relvane::zabbix::Trigger;

std::string syntheticAnswer(int triggers) {
  static const char* const kChecks[] = {
      "Free disk space is less than 10% on volume /var/lib/postgresql",
      "High CPU utilization (over 90% for 5m)",
      "Zabbix agent is not available (for 3m)",
      "Interface eth0: High bandwidth usage (>90%)",
      "MySQL: Service is down",
  };
  std::string out = R"({"jsonrpc":"2.0","result":[)";
  for (int i = 0; i < triggers; ++i) {
    if (i) out += ',';
    int host = 10084 + 2 * i;
    out += fmt::format(
        R"({{"triggerid":"{}","expression":"min(/srv-{:05d}.example.net/system.cpu.util[,idle],5m)<10 and last(/srv-{:05d}.example.net/agent.ping)=1",)"
        R"("description":"{} on srv-{:05d}.example.net","url":"","status":"0","value":"{}","priority":"{}",)"
        R"("lastchange":"{}","comments":"Check the runbook at https://wiki.example.net/runbooks/{}","error":"","templateid":"{}",)"
        R"("type":"0","state":"0","flags":"0","recovery_mode":"0","recovery_expression":"","correlation_mode":"0",)"
        R"("correlation_tag":"","manual_close":"1","opdata":"Current: {{ITEM.LASTVALUE1}}","event_name":"","uuid":"",)"
        R"("url_name":"","tags":[{{"tag":"OIDSuffix","value":"{}"}},{{"tag":"scope","value":"performance"}},{{"tag":"team","value":"infra-\u00e9quipe"}}],)"
        R"("hosts":[{{"hostid":"{}","host":"srv-{:05d}.example.net"}},{{"hostid":"{}","host":"srv-{:05d}-standby.example.net"}}]}})",
        30000 + i, i, i, kChecks[i % 5], i, i % 7 == 0 ? 1 : 0, i % 6, 1700000000 + i * 13, i, 13000 + i % 50,
        i + 1, host, i, host + 1, i);
  }
  out += R"(],"id":42})";
  return out;
}

const std::string& body() {
  static const std::string b = syntheticAnswer(10000);
  return b;
}

void BM_OnDemandDecode(benchmark::State& state) {
  std::string input = body();
  for (auto _ : state) {
    relvane::zabbix::triggerResponse r;
    auto s = r.unmarshal(input);
    if (!s || r.Value.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r.Value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

std::int64_t quoted(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  return std::stoll(it->get_ref<const std::string&>());
}

std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? std::string() : it->get<std::string>();
}

void BM_NlohmannDOMDecode(benchmark::State& state) {
  const std::string& input = body();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(input);
    std::vector<Trigger> out;
    const auto& result = doc.at("result");
    out.reserve(result.size());
    for (const auto& o : result) {
      Trigger& t = out.emplace_back();
      t.TriggerID = text(o, "triggerid");
      t.Description = text(o, "description");
      t.Status = text(o, "status");
      t.Expression = text(o, "expression");
      t.AlarmState = quoted(o, "value");
      t.LastChange = quoted(o, "lastchange");
      t.Severity = quoted(o, "priority");
      t.State = quoted(o, "state");
      for (const auto& tag : o.value("tags", nlohmann::json::array()))
        t.Tags.push_back({text(tag, "tag"), text(tag, "value")});
      for (const auto& h : o.value("hosts", nlohmann::json::array()))
        t.Hosts.push_back({text(h, "hostid"), text(h, "host")});
    }
    if (out.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_OnDemandDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDOMDecode)->Unit(benchmark::kMillisecond);

// Keeps the throughput of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fmt::print("answer body: {:.2f} MB, 10000 triggers\n", body().size() / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = 0, dom = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("BM_OnDemandDecode", 0) == 0) ours = rate;
    if (name.rfind("BM_NlohmannDOMDecode", 0) == 0) dom = rate;
  }
  if (ours > 0 && dom > 0)
    fmt::print("on-demand {:.1f} MB/s, nlohmann DOM {:.1f} MB/s, ratio {:.2f}x (target >= 5x)\n", ours / 1e6,
               dom / 1e6, ours / dom);
  benchmark::Shutdown();
  return 0;
}
