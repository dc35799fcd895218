// AgentX PDU tracing: one log line per PDU sent or received. On when the
// environment variable RELVANE_DEBUG_AGENTX (or the older
// TELMIR_DEBUG_AGENTX when it is unset) is exactly "1", read once.
#pragma once

namespace relvane::agentx {

inline constexpr const char* kTracingVariable = "RELVANE_DEBUG_AGENTX";
inline constexpr const char* kLegacyTracingVariable = "TELMIR_DEBUG_AGENTX";

bool TracingEnabled();
// Overrides the environment (tests).
void SetTracing(bool on);
// The rule applied to the variable's value (nullptr when unset).
bool TracingFromEnv(const char* value);

}  // namespace relvane::agentx
