#include "platform/status_page.h"

#include <fmt/format.h>
#include <malloc.h>

#include <fstream>
#include <sstream>

#include "platform/json_writer.h"

namespace relvane::platform {
namespace {

// Reads "Key:   123 kB" lines of /proc/self/status.
std::map<std::string, long long> procStatus() {
  std::map<std::string, long long> out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    long long v = 0;
    std::string unit;
    if (!(rest >> v)) continue;
    rest >> unit;
    out[line.substr(0, colon)] = unit == "kB" ? v * 1024 : v;
  }
  return out;
}

}  // namespace

StatusPage::StatusPage(std::vector<std::string> cmdline) {
  JSONWriter w;
  w.beginArray();
  for (const auto& a : cmdline) w.string(a);
  w.endArray();
  std::string args = w.take();
  vars_["cmdline"] = [args] { return args; };
  vars_["memstats"] = [] { return memoryStatsJSON(); };
}

void StatusPage::publishString(const std::string& name, const std::string& value) {
  std::string json;
  appendJSONString(json, value);
  vars_[name] = [json] { return json; };
}

void StatusPage::publishFunc(const std::string& name, std::function<std::string()> fn) {
  vars_[name] = std::move(fn);
}

std::string StatusPage::render() const {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, fn] : vars_) {
    if (!first) out += ",\n";
    first = false;
    appendJSONString(out, name);
    out += ": ";
    out += fn();
  }
  out += "\n}\n";
  return out;
}

long taskCount() {
  auto st = procStatus();
  auto it = st.find("Threads");
  return it == st.end() || it->second < 1 ? 1 : it->second;
}

std::string memoryStatsJSON() {
  auto st = procStatus();
  struct mallinfo2 mi = ::mallinfo2();
  JSONWriter w;
  w.beginObject()
      .key("Alloc").integer(static_cast<std::int64_t>(mi.uordblks + mi.hblkhd))
      .key("HeapInuse").integer(static_cast<std::int64_t>(mi.arena + mi.hblkhd))
      .key("MaxRSS").integer(st["VmHWM"])
      .key("RSS").integer(st["VmRSS"])
      .key("Threads").integer(st["Threads"])
      .key("VirtualSize").integer(st["VmSize"])
      .endObject();
  return w.take();
}

}  // namespace relvane::platform
