// What the Zabbix API client tells about its calls, for whoever keeps
// figures (the daemon's /metrics). One observer for the process, set at
// start-up before the first call and never changed afterwards; without one
// nothing is reported. Implementations are called on the calling threads and
// must be cheap and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace relvane::zabbix {

enum class CallOutcome {
  kOk,              // a result
  kAPIError,        // an "error" answer of the API
  kTransportError,  // no usable answer: connection, HTTP or decoding failure
  kTimeout,         // ZabbixAPI.Timeout ran out
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // One JSON-RPC exchange; answerBytes is the body received (0 without one).
  virtual void callDone(std::string_view method, CallOutcome outcome, std::chrono::nanoseconds latency,
                        std::size_t answerBytes) = 0;
  // A login that replaced an ended session's token.
  virtual void relogin() = 0;
};

void setCallObserver(CallObserver* observer);

// For the client's own use: reports to the observer, if any.
void observeCall(std::string_view method, std::chrono::steady_clock::time_point started, CallOutcome outcome,
                 std::size_t answerBytes);
void observeRelogin();
// kTimeout for an error of that kind, else kTransportError.
CallOutcome failureOutcome(const Error& error);

}  // namespace relvane::zabbix
