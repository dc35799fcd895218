// The subtrees the daemon serves and their AgentX sessions: one client, with
// one session on it, per subtree, opened and registered at start. Any failure
// at start ends the process (exit 1); afterwards each client reconnects by
// itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agentx/observer.h"
#include "agentx/session.h"
#include "agentx/value/oid.h"
#include "relvane/config/configuration.h"
#include "relvane/serve/session_directory.h"

namespace relvane {

inline constexpr char kHostgroupsGroup[] = "::hostgroups::";

// A served subtree: its name, its base OID as configured, and what it serves.
struct Subtree {
  enum Kind { kOIDGroup, kDefault, kProblem, kHostgroups, kStatus };
  std::string name;
  std::string baseOID;
  Kind kind;
};

// Every subtree, in the order they are opened: each OID group,
// "::default::", "::problem::" when a problem base OID is set,
// "::hostgroups::", then "::status::" (serve/status_subtree.h).
std::vector<Subtree> servedSubtrees(const Configuration& conf);

// The trigger subtrees of servedSubtrees (all but "::hostgroups::" and
// "::status::"), by name:
// the full list, the base list (the OID groups and "::default::") and the
// problem list ("::problem::" when set).
std::vector<std::string> fullSubtreeList(const Configuration& conf);
std::vector<std::string> baseSubtreeList(const Configuration& conf);
std::vector<std::string> problemSubtreeList(const Configuration& conf);

// Opens and registers every subtree of servedSubtrees with the AgentX
// settings of conf, files each in sessions; logs "Connected to snmpd".
void startAgentX(const Configuration& conf, agentx::ClientObserver* observer, SessionDirectory& sessions);

// Connects, opens and registers one session, filing it with its client in
// sessions; logs "Subtree %s binded to %s". Ends the process on failure.
std::shared_ptr<agentx::Session> newAgentXSession(const Configuration& conf, agentx::ClientObserver* observer,
                                                  SessionDirectory& sessions, const std::string& name,
                                                  const agentx::OID& subtree);

// The name without its "::" marks ("::default::" -> "default").
std::string displayName(const std::string& name);

}  // namespace relvane
