// What a Client tells about its work, for whoever keeps figures (the
// daemon's /metrics). The library keeps no figures itself and knows nothing
// of how they are published. Called on the client's own threads, often on
// the path of an answer: implementations must be cheap, thread-safe and
// never block.
#pragma once

#include <chrono>
#include <string_view>

#include "agentx/pdu/type.h"
#include "agentx/serving_roles.h"

namespace relvane::agentx {

class ClientObserver {
 public:
  virtual ~ClientObserver() = default;

  // A request PDU from the master agent was read (any type but Response).
  virtual void requestReceived(pdu::Type type) = 0;
  // A Get or GetNext was answered; handlerTime is the session's work on it
  // (value handlers included), without the wait in the queue.
  virtual void requestAnswered(pdu::Type type, std::chrono::nanoseconds handlerTime) = 0;
  // A request was left unanswered.
  virtual void requestDropped(ServingRoles::Drop why) = 0;
  // The connection to the master agent broke; reconnecting starts.
  virtual void connectionLost() = 0;
  // A new connection stands (the sessions are reopened on it next).
  virtual void reconnected() = 0;
  // The master agent ended a session while the connection stood (a Close
  // PDU with its reason, "reasonTimeouts", or "answered notOpen"); it is
  // opened and registered again next.
  virtual void sessionClosed(std::string_view reason) { (void)reason; }
  // A session the master agent had ended is open and registered again.
  virtual void sessionReopened() {}
  // An attempt to connect to the master agent again failed, with the
  // dialer's error.
  virtual void connectFailed(std::string_view error) { (void)error; }
};

}  // namespace relvane::agentx
