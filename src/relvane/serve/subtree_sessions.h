// The subtree sessions: one AgentX client with one session per subtree the
// daemon serves, opened and registered at start. Any failure at start ends
// the process (exit 1); afterwards each client reconnects by itself.
#pragma once

#include <memory>
#include <string>

#include "agentx/session.h"
#include "agentx/value/oid.h"
#include "relvane/app/daemon.h"

namespace relvane {

// Opens and registers every subtree: the OID groups, "::default::",
// "::problem::" (when set), then "::hostgroups::"; logs "Connected to snmpd".
void startAgentX(Daemon& d);

// Connects, opens and registers one session; logs
// "Subtree %s binded to %s". Ends the process on failure.
std::shared_ptr<agentx::Session> newAgentXSession(Daemon& d, const std::string& name,
                                                  const agentx::OID& subtree);

// The name without its "::" marks ("::default::" -> "default").
std::string displayName(const std::string& name);

}  // namespace relvane
