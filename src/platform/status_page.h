// Named status variables published as one JSON object: "{\n", one
// "\"name\": value" entry per line in ascending byte order of the names,
// separated by ",\n", then "\n}\n". Values are compact JSON; computed ones
// are worked out afresh on each rendering. Every page also carries
// "cmdline" (the process arguments) and "memstats" (memory figures).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace relvane::platform {

class StatusPage {
 public:
  explicit StatusPage(std::vector<std::string> cmdline);

  void publishString(const std::string& name, const std::string& value);
  // fn returns the variable's compact JSON.
  void publishFunc(const std::string& name, std::function<std::string()> fn);

  std::string render() const;

 private:
  std::map<std::string, std::function<std::string()>> vars_;
};

// Threads of this process right now (from /proc/self/status), at least 1.
long taskCount();

// {"Alloc":...,"HeapInuse":...,"RSS":...,"MaxRSS":...,"VirtualSize":...,"Threads":...}
// in bytes, from /proc/self/status and the allocator.
std::string memoryStatsJSON();

}  // namespace relvane::platform
