// GetNext over a large registry: the indexed registry against a plain scan
// of the sorted OID texts that re-parses every text it compares; and the
// ordering of a registry as a build makes it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "relvane/serve/registry.h"

namespace {

using relvane::AgentXHandler;
using relvane::Value;
using relvane::agentx::MustParseOID;
using relvane::agentx::OID;

constexpr int kTriggers = 10000;  // x 10 fields = 100,000 objects
const char* kBase = "1.3.6.1.4.1.3043.7.55";

std::vector<std::string> objectTexts() {
  std::vector<std::string> t;
  t.reserve(kTriggers * 10);
  for (int field = 1; field <= 10; ++field)
    for (int s = 1; s <= kTriggers; ++s) t.push_back(fmt::format("{}.{}.{}", kBase, field, s * 3));
  return t;
}

const AgentXHandler& registry() {
  static AgentXHandler h = [] {
    AgentXHandler r;
    for (const auto& t : objectTexts())
      r.Register(t, [](const std::string&) { return Value::integer(1); });
    r.sort();
    return r;
  }();
  return h;
}

std::vector<std::string> queries() {
  std::mt19937 rng(7);
  std::vector<std::string> q;
  for (int i = 0; i < 1024; ++i)
    q.push_back(fmt::format("{}.{}.{}", kBase, 1 + rng() % 10, rng() % (kTriggers * 3)));
  return q;
}

void BM_GetNextIndexed(benchmark::State& state) {
  const auto& h = registry();
  std::vector<OID> qs;
  for (const auto& q : queries()) qs.push_back(MustParseOID(q));
  OID end = MustParseOID("1.3.6.1.4.1.3043.7.56");
  std::size_t i = 0;
  for (auto _ : state) {
    auto a = h.GetNext(qs[i++ & 1023], false, end, 1, 1);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_GetNextIndexed);

void BM_GetNextLinearScan(benchmark::State& state) {
  static std::vector<std::string> texts = [] {
    auto t = objectTexts();
    std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return relvane::oidsCompare(a, b) < 0; });
    return t;
  }();
  auto qs = queries();
  std::string end = "1.3.6.1.4.1.3043.7.56";
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& from = qs[i++ & 1023];
    const std::string* match = nullptr;
    for (const auto& s : texts)
      if (relvane::oidWithin(s, from, false, end)) {
        match = &s;
        break;
      }
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_GetNextLinearScan)->Unit(benchmark::kMicrosecond);

// sort() of triggers x 10 objects, registered as a build registers them:
// each trigger's fields together, triggers in the text order of their
// suffixes (10 < 9).
void BM_Sort(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int> suffixes(n);
  for (int i = 0; i < n; ++i) suffixes[i] = i + 1;
  std::sort(suffixes.begin(), suffixes.end(),
            [](int a, int b) { return std::to_string(a) < std::to_string(b); });
  const OID base = MustParseOID(kBase);
  for (auto _ : state) {
    state.PauseTiming();
    AgentXHandler h;
    h.reserve(static_cast<std::size_t>(n) * 10);
    for (int s : suffixes)
      for (std::uint32_t field = 1; field <= 10; ++field) {
        auto ids = base.ids();
        ids.push_back(field);
        ids.push_back(static_cast<std::uint32_t>(s));
        h.Register(OID(std::move(ids)), [](const std::string&) { return Value::integer(1); });
      }
    state.ResumeTiming();
    h.sort();
    benchmark::DoNotOptimize(h.size());
    state.PauseTiming();
    h = AgentXHandler();  // freed outside the timing
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Sort)->Arg(10000)->Arg(100000)->ArgName("triggers")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
