// AgentX PDU tracing: one log line per PDU sent or received. On when the
// environment variable TELMIR_DEBUG_AGENTX is exactly "1", read once.
#pragma once

namespace relvane::agentx {

inline constexpr const char* kTracingVariable = "TELMIR_DEBUG_AGENTX";

bool TracingEnabled();
// Overrides the environment (tests).
void SetTracing(bool on);
// The rule applied to the variable's value (nullptr when unset).
bool TracingFromEnv(const char* value);

}  // namespace relvane::agentx
