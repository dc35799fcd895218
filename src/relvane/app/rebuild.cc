#include "relvane/app/rebuild.h"

#include "platform/log.h"
#include "relvane/serve/subtree_sessions.h"

namespace relvane {

namespace {
Status buildBase(Daemon& d);
Status buildProblem(Daemon& d);
}  // namespace

Status rebuildBaseCache(Daemon& d) {
  return d.metrics.timeRebuild(RebuildKind::kBase, [&d] { return buildBase(d); });
}

Status handleProblemTriggers(Daemon& d) {
  if (d.conf.SNMP.ProblemBaseOID.empty()) return {};  // nothing to build, nothing to count
  return d.metrics.timeRebuild(RebuildKind::kProblem, [&d] { return buildProblem(d); });
}

namespace {

Status buildBase(Daemon& d) {
  std::vector<std::string> names;
  for (const auto& [name, suffix] : d.conf.SNMP.Hostgroups.Groups) names.push_back(name);
  auto groups = d.conn->GetHostgroups(names);
  std::vector<zabbix::hostgroup> found;
  // A query that failed (transport, time limit, API error) says nothing about
  // the host groups: the last table stays, so a Zabbix blip at rebuild time
  // does not take every host-group count away until the next rebuild. Only
  // an answer that holds no host group empties it.
  bool keepTable = false;
  if (!groups) {
    if (groups.error().text().find("No results were found") != std::string::npos) {
      platform::logLine("Hostgroups not found");
    } else {
      platform::logLine("Can't get a list of hostgroups: " + platform::escapeControl(groups.error().text()));
      keepTable = true;
    }
  } else {
    found = std::move(*groups);
    if (found.empty())
      platform::logLine("Hostgroups not found");
    else if (found.size() != names.size())
      platform::logLine("One or more configured hostgroups were not found");
  }
  if (!keepTable) d.hostgroups.Replace(HostgroupTable::Build(found, d.conf.SNMP.Hostgroups.Groups));

  auto triggers = d.conn->GetOIDSuffixTriggers();
  if (triggers && triggers->empty()) triggers = fail(Error("triggers not found"));
  if (!triggers) {
    platform::logLine("Mapping table build failed: " + platform::escapeControl(triggers.error().text()));
    return fail(triggers.error());
  }
  d.table.Rebuild(*triggers, d.conf.SNMP.OIDGroups, d.conf.SNMP.BaseOID);
  return {};
}

Status buildProblem(Daemon& d) {
  if (d.conf.SNMP.ProblemBaseOID.empty()) return {};
  auto triggers = d.conn->GetProblemTriggers(d.conf.SNMP.ProblemHideAck);
  if (!triggers) {
    platform::logLine("Mapping table build failed: " + platform::escapeControl(triggers.error().text()));
    return fail(triggers.error());
  }
  if (triggers->empty()) return {};
  d.table.RebuildProblemTriggers(*triggers, d.conf.SNMP);
  return {};
}

}  // namespace

Status rebuildProblemCache(Daemon& d) {
  auto st = handleProblemTriggers(d);
  if (!st) platform::logLine("Mapping table build failed: " + platform::escapeControl(st.error().text()));
  return st;
}

Status rebuildCache(Daemon& d) {
  if (auto st = rebuildBaseCache(d); !st) return st;
  return rebuildProblemCache(d);
}

void manualRebuild(Daemon& d) {
  (void)rebuildCache(d);
  d.assignHandlers(fullSubtreeList(d.conf));
}

std::vector<std::unique_ptr<platform::Ticker>> rebuildCacheWithSchedule(Daemon& d) {
  std::vector<std::unique_ptr<platform::Ticker>> tickers;
  if (d.conf.MappingTable.RebuildInterval.count() > 0) {
    tickers.push_back(std::make_unique<platform::Ticker>(d.conf.MappingTable.RebuildInterval, [&d] {
      if (auto st = rebuildBaseCache(d); !st) platform::logLine(platform::escapeControl(st.error().text()));
      d.assignHandlers(baseSubtreeList(d.conf));
    }));
  }
  if (d.conf.MappingTable.ProblemTriggerInterval.count() > 0) {
    tickers.push_back(std::make_unique<platform::Ticker>(d.conf.MappingTable.ProblemTriggerInterval, [&d] {
      if (auto st = rebuildProblemCache(d); !st) platform::logLine(platform::escapeControl(st.error().text()));
      d.assignGroupHandlers(problemSubtreeList(d.conf));
    }));
  }
  return tickers;
}

std::vector<std::unique_ptr<platform::Ticker>> rebuildCacheAndSchedule(Daemon& d) {
  (void)rebuildCache(d);
  d.assignHandlers(fullSubtreeList(d.conf));
  return rebuildCacheWithSchedule(d);
}

}  // namespace relvane
