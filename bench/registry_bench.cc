// GetNext over a large registry: the indexed registry against a plain scan
// of the sorted OID texts that re-parses every text it compares.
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

}  // namespace

BENCHMARK_MAIN();
