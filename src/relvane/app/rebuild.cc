#include "relvane/app/rebuild.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/memory.h"
#include "relvane/serve/subtree_sessions.h"

namespace relvane {

namespace {
Status buildBase(Daemon& d, std::vector<std::string>& failureLines);
Status buildProblem(Daemon& d, std::vector<std::string>& failureLines);

// The one place a build's failure is logged (its callers only act on the
// outcome). The lines of a build that failed for want of Zabbix are logged
// for the first failure of an episode; later ones give a summary every 5
// minutes, and the first build that succeeds again says so.
void logBuild(platform::FailureEpisode& episode, std::string_view part, const Status& st,
              const std::vector<std::string>& failureLines) {
  if (!needsRetry(st)) {
    for (const auto& line : failureLines) platform::logLine(line);
    // No tagged trigger is an answer, logged as such; it ends the episode.
    if (auto r = episode.succeeded(); r && st)
      platform::logf("The {} build succeeded again after {} failed builds in {}", part, r->failures,
                     platform::shortDuration(r->lasted));
    return;
  }
  auto f = episode.failed();
  if (f.say == platform::FailureEpisode::Say::kFirst) {
    for (const auto& line : failureLines) platform::logLine(line);
  } else if (f.say == platform::FailureEpisode::Say::kSummary) {
    platform::logf("The {} build is still failing ({} failed builds in {}, {} not logged): {}", part, f.failures,
                   platform::shortDuration(f.since), f.unlogged - 1, platform::escapeControl(st.error().text()));
  }
}

}  // namespace

Status rebuildBaseCache(Daemon& d) {
  std::vector<std::string> lines;
  Status st = d.metrics.timeRebuild(RebuildKind::kBase, [&] { return buildBase(d, lines); });
  logBuild(d.baseBuildFailures, "mapping table", st, lines);
  return st;
}

Status rebuildProblemCache(Daemon& d) {
  if (d.conf.SNMP.ProblemBaseOID.empty()) return {};  // nothing to build, nothing to count
  std::vector<std::string> lines;
  Status st = d.metrics.timeRebuild(RebuildKind::kProblem, [&] { return buildProblem(d, lines); });
  logBuild(d.problemBuildFailures, "problem part", st, lines);
  return st;
}

namespace {

// The configured names the answer lacks, quoted, after ": " (an admin
// needs to know which one to fix); empty when none is missing.
std::string missingGroups(const std::vector<std::string>& names, const std::vector<zabbix::hostgroup>& found) {
  std::string out;
  for (const auto& name : names) {
    bool present = false;
    for (const auto& g : found) present = present || g.Name == name;
    if (present) continue;
    out += out.empty() ? ": " : ", ";
    out += fmt::format("{:?}", platform::escapeControl(name));
  }
  return out;
}

Status buildBase(Daemon& d, std::vector<std::string>& failureLines) {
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
    if (groups.error().kind() == ErrorKind::kNotFound) {  // nothing matched
      platform::logLine("Hostgroups not found");
    } else {
      failureLines.push_back("Can't get a list of hostgroups: " + platform::escapeControl(groups.error().text()));
      keepTable = true;
    }
  } else {
    found = std::move(*groups);
    if (found.empty())
      platform::logLine("Hostgroups not found");
    else if (found.size() != names.size())
      platform::logLine("One or more configured hostgroups were not found" + missingGroups(names, found));
  }
  if (!keepTable) d.hostgroups.Replace(HostgroupTable::Build(found, d.conf.SNMP.Hostgroups.Groups));

  auto triggers = d.conn->GetOIDSuffixTriggers();
  if (triggers && triggers->empty()) {
    // Before any build an empty table meant "not read yet"; now it is known
    // to be empty. Later, an empty answer leaves the table as it was.
    d.table.RebuildEmptyIfUnbuilt(d.conf.SNMP.OIDGroups, d.conf.SNMP.BaseOID);
    triggers = fail(Error("triggers not found", ErrorKind::kNotFound));
  }
  if (!triggers) {
    failureLines.push_back("Mapping table build failed: " + platform::escapeControl(triggers.error().text()));
    return fail(triggers.error());
  }
  d.table.Rebuild(std::move(*triggers), d.conf.SNMP.OIDGroups, d.conf.SNMP.BaseOID);
  // The answer is gone: its pages go back before the new registries are
  // made beside the old ones, or the rebuild peaks at their sum plus it.
  platform::releaseFreedMemory();
  return {};
}

Status buildProblem(Daemon& d, std::vector<std::string>& failureLines) {
  if (d.conf.SNMP.ProblemBaseOID.empty()) return {};
  auto triggers = d.conn->GetProblemTriggers(d.conf.SNMP.ProblemHideAck);
  if (!triggers) {
    failureLines.push_back("Mapping table build failed: " + platform::escapeControl(triggers.error().text()));
    return fail(triggers.error());
  }
  // The open problems' events, read with the part so that their columns
  // come from the same build; without them the part is not rebuilt.
  auto problems = d.conn->GetProblems();
  if (!problems) {
    failureLines.push_back("Mapping table build failed: " + platform::escapeControl(problems.error().text()));
    return fail(problems.error());
  }
  // No trigger in problem is an answer too: the part empties.
  d.table.RebuildProblemTriggers(*triggers, d.conf.SNMP, *problems);
  return {};
}

}  // namespace

Status rebuildCache(Daemon& d) {
  Status base = rebuildBaseCache(d);
  // No tagged trigger is an answer: the problem part is built all the same.
  if (needsRetry(base)) return base;
  Status problem = rebuildProblemCache(d);
  return base ? problem : base;
}

Status manualRebuild(Daemon& d) {
  Status st = rebuildCache(d);
  d.assignHandlers(fullSubtreeList(d.conf));
  return st;
}

bool needsRetry(const Status& st) { return !st && st.error().kind() != ErrorKind::kNotFound; }

namespace {

std::chrono::nanoseconds retryCeiling(const Configuration& conf) {
  auto interval = conf.MappingTable.RebuildInterval;
  if (interval.count() > 0 && interval < kRetryCeiling) return interval;
  return kRetryCeiling;
}

}  // namespace

Rebuilds::Rebuilds(Daemon& d)
    : d_(d),
      retry_(
          kFirstRetry, retryCeiling(d.conf), [this] { return !needsRetry(build([this] { return manualRebuild(d_); })); },
          [this](std::chrono::nanoseconds delay) {
            // At the ceiling the delays no longer change: the summary says it.
            if (delay >= retryCeiling(d_.conf) && !d_.baseBuildFailures.lastInFull()) return;
            platform::logf("Retrying the mapping table build in {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(delay).count());
          }) {}

Status Rebuilds::build(const std::function<Status()>& work) {
  const std::uint64_t before = answered_.load();
  Status st = work();
  report(st, before);
  return st;
}

void Rebuilds::report(const Status& st, std::uint64_t answeredBefore) {
  if (needsRetry(st)) {
    // Zabbix answered nothing meanwhile: its next answer is its return.
    retry_.failed();
    hurry_.store(answered_.load() == answeredBefore);
  } else {
    hurry_.store(false);
    retry_.succeeded();
  }
}

void Rebuilds::zabbixAnswered() {
  answered_.fetch_add(1);
  if (hurry_.load(std::memory_order_relaxed) && hurry_.exchange(false)) retry_.hurry();
}

void ZabbixCalls::callDone(std::string_view method, zabbix::CallOutcome outcome, std::chrono::nanoseconds latency,
                           std::size_t answerBytes) {
  figures_.callDone(method, outcome, latency, answerBytes);
  if (outcome != zabbix::CallOutcome::kOk || method == "apiinfo.version" || method == "user.login") return;
  answered();
}

void ZabbixCalls::answered() {
  if (auto* b = builds_.load(std::memory_order_acquire)) b->zabbixAnswered();
}

void Rebuilds::start() {
  build([this] { return manualRebuild(d_); });
  if (d_.conf.MappingTable.RebuildInterval.count() > 0) {
    tickers_.push_back(std::make_unique<platform::Ticker>(d_.conf.MappingTable.RebuildInterval, [this] {
      build([this] {
        Status st = rebuildBaseCache(d_);
        d_.assignHandlers(baseSubtreeList(d_.conf));
        return st;
      });
    }));
  }
  if (d_.conf.MappingTable.ProblemTriggerInterval.count() > 0) {
    tickers_.push_back(std::make_unique<platform::Ticker>(d_.conf.MappingTable.ProblemTriggerInterval, [this] {
      (void)rebuildProblemCache(d_);
      d_.assignGroupHandlers(problemSubtreeList(d_.conf));
    }));
  }
}

void Rebuilds::manual() {
  const auto started = std::chrono::steady_clock::now();
  Status st = build([this] { return manualRebuild(d_); });
  const auto took = fmt::format(
      "{:.1f}s", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (needsRetry(st)) {
    platform::logf("Manual rebuild failed after {}: {}", took, platform::escapeControl(st.error().text()));
  } else {
    platform::logf("Manual rebuild done in {}", took);
  }
}

}  // namespace relvane
