/*
 * Turns the configuration into one ordered list of subtrees and opens an AgentX client and session
 * for each. The name lists and the start-up loop both read servedSubtrees, so a subtree added
 * there is opened at start, but it joins a name list only if that list asks for its kind. Each
 * opened client goes to the session directory together with its session, under the subtree's name.
 */
#include "relvane/serve/subtree_sessions.h"

#include <algorithm>

#include "platform/log.h"
#include "relvane/serve/status_subtree.h"
#include "relvane/tables/mapping_table.h"

namespace relvane {

std::vector<Subtree> servedSubtrees(const Configuration& conf) {
  std::vector<Subtree> subtrees;
  for (const auto& [name, base] : conf.SNMP.OIDGroups) subtrees.push_back({name, base, Subtree::kOIDGroup});
  subtrees.push_back({kDefaultGroup, conf.SNMP.BaseOID, Subtree::kDefault});
  if (!conf.SNMP.ProblemBaseOID.empty())
    subtrees.push_back({kProblemGroup, conf.SNMP.ProblemBaseOID, Subtree::kProblem});
  subtrees.push_back({kHostgroupsGroup, conf.SNMP.Hostgroups.BaseOID, Subtree::kHostgroups});
  subtrees.push_back({kStatusGroup, conf.SNMP.StatusBaseOID, Subtree::kStatus});
  return subtrees;
}

namespace {

// Keeps the order of servedSubtrees. The names can be moved out because the list is a temporary
// built for this call alone; a kind that is not configured simply adds nothing.
std::vector<std::string> namesOf(const Configuration& conf, std::initializer_list<Subtree::Kind> kinds) {
  std::vector<std::string> names;
  for (auto& s : servedSubtrees(conf))
    if (std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end()) names.push_back(std::move(s.name));
  return names;
}

}  // namespace

std::vector<std::string> fullSubtreeList(const Configuration& conf) {
  return namesOf(conf, {Subtree::kOIDGroup, Subtree::kDefault, Subtree::kProblem});
}

std::vector<std::string> baseSubtreeList(const Configuration& conf) {
  return namesOf(conf, {Subtree::kOIDGroup, Subtree::kDefault});
}

std::vector<std::string> problemSubtreeList(const Configuration& conf) { return namesOf(conf, {Subtree::kProblem}); }

// Drops each "::" pair from left to right and keeps a lone colon: ":::a" loses its first two
// colons and gives ":a". At the last character the comparison sees one character, so it cannot
// match.
std::string displayName(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      // Together with the loop's own increment this steps over both colons.
      ++i;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

std::shared_ptr<agentx::Session> newAgentXSession(const Configuration& conf, agentx::ClientObserver* observer,
                                                  SessionDirectory& sessions, const std::string& name,
                                                  const agentx::OID& subtree) {
  auto client = std::make_unique<agentx::Client>();
  client->Net = conf.AgentX.Net;
  client->Address = conf.AgentX.Address;
  client->Timeout = conf.AgentX.Timeout;
  client->ReconnectInterval = conf.AgentX.ReconnectInterval;
  client->Name = name;
  client->NameOID = subtree;
  client->Observer = observer;
  if (auto st = client->Open(); !st) platform::fatal(st.error().text());
  auto session = client->Session();
  if (!session) platform::fatal(session.error().text());
  if (auto st = (*session)->Register(127, subtree); !st) platform::fatal(st.error().text());
  platform::logf("Subtree {} binded to {}", subtree.String(), displayName(name));
  // The directory takes the client over, so the local pointer is empty from here on; the session
  // returned comes from the local result.
  sessions.add(name, *session, std::move(client));
  return *session;
}

void startAgentX(const Configuration& conf, agentx::ClientObserver* observer, SessionDirectory& sessions) {
  for (const auto& s : servedSubtrees(conf))
    newAgentXSession(conf, observer, sessions, s.name, agentx::MustParseOID(s.baseOID));
  platform::logLine("Connected to snmpd");
}

}  // namespace relvane
