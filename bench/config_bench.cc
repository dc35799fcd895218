// Reading the configuration: each format's reader on the same settings, and
// the whole loadConf (find, read, fill, validate).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/config/readers.h"
#include "relvane/config/configuration.h"

namespace {

// The fixtures of the format tests, found from this file's own place.
const std::filesystem::path kDir =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/relvane/testdata/config";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ParseFormat(benchmark::State& state, const char* ext) {
  std::string text = slurp(kDir / ("same_" + std::string(ext) + "." + ext));
  for (auto _ : state) {
    auto tree = relvane::platform::config::parseConfig(text, ext);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ParseFormat, json, "json");
BENCHMARK_CAPTURE(BM_ParseFormat, toml, "toml");
BENCHMARK_CAPTURE(BM_ParseFormat, yaml, "yaml");
BENCHMARK_CAPTURE(BM_ParseFormat, properties, "properties");
BENCHMARK_CAPTURE(BM_ParseFormat, hcl, "hcl");
BENCHMARK_CAPTURE(BM_ParseFormat, env, "env");
BENCHMARK_CAPTURE(BM_ParseFormat, ini, "ini");

void BM_LoadConf(benchmark::State& state) {
  std::string path = (kDir / "same_yaml.yaml").string();
  relvane::LoadOptions opts{kDir, [](const std::string&) { return std::nullopt; }};
  for (auto _ : state) {
    auto conf = relvane::loadConf(path, opts);
    if (!conf) state.SkipWithError(conf.error().text().c_str());
    benchmark::DoNotOptimize(conf);
  }
}
BENCHMARK(BM_LoadConf);

// The largest file accepted, of the slowest kind: a 1 MiB YAML list.
void BM_ParseLargestYAML(benchmark::State& state) {
  std::string text = "a:\n";
  while (text.size() + 4 <= (1u << 20)) text += "- 1\n";
  for (auto _ : state) {
    auto tree = relvane::platform::config::parseConfig(text, "yaml");
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ParseLargestYAML)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
