#include "relvane/serve/subtree_sessions.h"

#include "platform/log.h"

namespace relvane {

std::string displayName(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      ++i;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

std::shared_ptr<agentx::Session> newAgentXSession(Daemon& d, const std::string& name,
                                                  const agentx::OID& subtree) {
  auto client = std::make_unique<agentx::Client>();
  client->Net = d.conf.AgentX.Net;
  client->Address = d.conf.AgentX.Address;
  client->Timeout = d.conf.AgentX.Timeout;
  client->ReconnectInterval = d.conf.AgentX.ReconnectInterval;
  client->Name = name;
  client->NameOID = subtree;
  client->Observer = &d.metrics;
  if (auto st = client->Open(); !st) platform::fatal(st.error().text());
  auto session = client->Session();
  if (!session) platform::fatal(session.error().text());
  if (auto st = (*session)->Register(127, subtree); !st) platform::fatal(st.error().text());
  platform::logf("Subtree {} binded to {}", subtree.String(), displayName(name));
  d.clients.push_back(std::move(client));
  return *session;
}

void startAgentX(Daemon& d) {
  d.agentxSessions.clear();
  std::vector<std::pair<std::string, std::string>> subtrees;
  for (const auto& [name, base] : d.conf.SNMP.OIDGroups) subtrees.emplace_back(name, base);
  subtrees.emplace_back(kDefaultGroup, d.conf.SNMP.BaseOID);
  if (!d.conf.SNMP.ProblemBaseOID.empty()) subtrees.emplace_back(kProblemGroup, d.conf.SNMP.ProblemBaseOID);
  subtrees.emplace_back(kHostgroupsGroup, d.conf.SNMP.Hostgroups.BaseOID);
  for (const auto& [name, text] : subtrees) {
    auto oid = agentx::MustParseOID(text);
    d.agentxSessions[name] = newAgentXSession(d, name, oid);
  }
  platform::logLine("Connected to snmpd");
}

}  // namespace relvane
