#include "agentx/debug.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace relvane::agentx {
namespace {

// The older name counts only while the new one is unset or empty.
const char* tracingValue() {
  const char* v = std::getenv(kTracingVariable);
  return v != nullptr && *v != '\0' ? v : std::getenv(kLegacyTracingVariable);
}

std::atomic<bool>& tracing() {
  static std::atomic<bool> on{TracingFromEnv(tracingValue())};
  return on;
}

}  // namespace

bool TracingFromEnv(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }
bool TracingEnabled() { return tracing().load(std::memory_order_relaxed); }
void SetTracing(bool on) { tracing().store(on, std::memory_order_relaxed); }

}  // namespace relvane::agentx
