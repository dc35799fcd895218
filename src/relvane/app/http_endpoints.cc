#include "relvane/app/http_endpoints.h"

#include <fmt/format.h>

#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/url_query.h"
#include "relvane/app/status_html.h"
#include "relvane/app/http_access.h"
#include "relvane/config/version.h"
#include "relvane/serve/subtree_sessions.h"

namespace relvane {

Status checkStatusEndpoint(const Configuration& conf) {
  if (!conf.InternalStatus.Enabled) return {};
  const std::string& ep = conf.InternalStatus.Endpoint;
  if (ep.empty() || ep.front() != '/' || ep == "/trap" || ep == "/debug/maptable")
    return failf("Invalid InternalStatus.Endpoint: {:?} (it must start with \"/\" and differ from \"/trap\" and \"/debug/maptable\")",
                 ep);
  if (ep == kMetricsPath)
    return failf("Invalid InternalStatus.Endpoint: {:?} (\"{}\" serves the Prometheus metrics)", ep, kMetricsPath);
  if (ep == kStatusHtmlPath)
    return failf("Invalid InternalStatus.Endpoint: {:?} (\"{}\" serves the status page for people)", ep, kStatusHtmlPath);
  return {};
}

std::shared_ptr<platform::StatusPage> setupMonitoring(Daemon& d, const std::vector<std::string>& cmdline) {
  auto page = std::make_shared<platform::StatusPage>(cmdline);
  page->publishString("Version", VERSION);
  page->publishString("BuildTime", BUILD_TIME);
  page->publishFunc("Tasks", [] { return std::to_string(platform::taskCount()); });
  page->publishFunc("Uptime", [&d] {
    auto up = std::chrono::system_clock::now() - d.startTime;
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(up).count());
  });
  page->publishFunc("Cache", [&d] {
    auto q = d.queryCache->GetCacheStat();
    auto t = d.transactionCache->GetCacheStat();
    std::uint64_t hits = q.hits + t.hits, misses = q.misses;
    double ratio = hits + misses == 0 ? 0.0 : 100.0 * static_cast<double>(hits) / static_cast<double>(hits + misses);
    return fmt::format(R"({{"HitRatio":"{:.2f}","Hits":{},"Length":{},"Misses":{}}})", ratio, hits, q.length, misses);
  });
  page->publishFunc("MappingTable", [&d] {
    const auto mapping = d.table.Snapshot();
    return fmt::format(R"({{"BuildTime":"{}","Elements":{}}})", mapping->GetBuildTime(), mapping->GetElementsCount());
  });
  if (d.conf.InternalStatus.ShowConf) {
    std::string conf = configurationJSON(d.conf);
    page->publishFunc("Configuration", [conf] { return conf; });
  }
  return page;
}

ScrapeFigures scrapeFigures(Daemon& d) {
  ScrapeFigures f;
  auto q = d.queryCache->GetCacheStat();
  auto t = d.transactionCache->GetCacheStat();
  f.queryCacheHits = q.hits;
  f.queryCacheMisses = q.misses;
  f.queryCacheEntries = q.length;
  f.transactionCacheHits = t.hits;
  f.transactionCacheMisses = t.misses;
  f.transactionCacheEntries = d.transactionCache->Transactions();
  const auto mapping = d.table.Snapshot();
  f.mappingTableEntries = mapping->GetElementsCount();
  f.mappingTableBuildTime = mapping->GetBuildTime();
  f.hostgroupTableEntries = d.hostgroups.Get()->size();
  f.subtrees = d.sessions.size();
  f.registeredSubtrees = d.sessions.registeredSubtrees();
  f.startTime = d.startTime;
  return f;
}

namespace {

std::string subtreeBase(const Configuration& conf, const std::string& name) {
  if (name == kDefaultGroup) return conf.SNMP.BaseOID;
  if (name == kProblemGroup) return conf.SNMP.ProblemBaseOID;
  if (name == kHostgroupsGroup) return conf.SNMP.Hostgroups.BaseOID;
  auto it = conf.SNMP.OIDGroups.find(name);
  return it == conf.SNMP.OIDGroups.end() ? std::string() : it->second;
}

}  // namespace

HealthView healthView(Daemon& d) {
  HealthView v;
  v.now = std::chrono::system_clock::now();
  v.startTime = d.startTime;
  v.version = VERSION;
  v.buildTime = BUILD_TIME;
  v.zabbixEndpoint = platform::withoutUserInfo(d.conf.ZabbixAPI.Endpoint);
  if (d.conn) v.zabbixVersion = d.conn->ZBXVersion();
  v.authKind = d.conf.ZabbixAPI.Token.empty() ? "user and password" : "API token";
  v.figures = d.metrics.health();
  for (const auto& s : d.sessions.subtreeStates())
    v.subtrees.push_back({s.name, subtreeBase(d.conf, s.name), s.registered});
  v.agentxSocket = d.conf.AgentX.Net + ":" + d.conf.AgentX.Address;
  v.baseInterval = d.conf.MappingTable.RebuildInterval;
  v.problemInterval = d.conf.MappingTable.ProblemTriggerInterval;
  v.problemSubtree = !d.conf.SNMP.ProblemBaseOID.empty();
  if (d.queryCache) v.queryCache = d.queryCache->GetCacheStat();
  if (d.transactionCache) {
    v.transactionCache = d.transactionCache->GetCacheStat();
    v.transactions = d.transactionCache->Transactions();
  }
  const auto mapping = d.table.Snapshot();
  v.tableEntries = mapping->GetElementsCount();
  v.tableBuildTime = mapping->GetBuildTime();
  v.hostgroupBaseOID = d.conf.SNMP.Hostgroups.BaseOID;
  return v;
}

void serveStatusHtml(Daemon& d, const platform::HttpRequest& req, platform::HttpResponse& resp) {
  const PageQuery q = PageQuery::parse(req.rawQuery);
  std::vector<GroupRow> groups;
  ObjectsView objects = selectObjects(d.table, q);
  if (d.handlerContext) {
    // The groups first: their query leaves the state of mapped triggers in
    // the cache, which the rows then find there.
    groups = hostGroupRows(*d.handlerContext, d.conf.SNMP.Hostgroups.Groups);
    objects.zabbixCalls = fetchRowValues(*d.handlerContext, objects.rows);
  }
  ProblemsView problems = problemEntries(d.table, kProblemRowsShown);
  resp.contentType = "text/html; charset=utf-8";
  resp.headers = {{"Content-Security-Policy", kStatusHtmlCSP},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Cache-Control", "no-store"},
                  {"Referrer-Policy", "no-referrer"}};
  resp.body = renderStatusPage(healthView(d), objects, q, groups, problems);
}

void setupHandlers(Daemon& d, Traps& traps, platform::HttpServer& server,
                   const std::vector<std::string>& cmdline) {
  traps.startQueue();
  // A path routed twice (a status endpoint set to one of the fixed paths)
  // would leave one of the two unreachable.
  auto route = [&server](const std::string& path, platform::HttpHandler handler) {
    if (auto st = server.handle(path, std::move(handler)); !st) platform::fatal(st.error().text());
  };
  route("/trap", [&traps](const platform::HttpRequest& req, platform::HttpResponse& resp) {
    traps.trapHandler(req, resp);
  });
  if (d.conf.InternalStatus.Enabled) {
    auto page = setupMonitoring(d, cmdline);
    route(d.conf.InternalStatus.Endpoint, [page](const platform::HttpRequest&, platform::HttpResponse& resp) {
      resp.contentType = "application/json; charset=utf-8";
      resp.body = page->render();
    });
    route(kStatusHtmlPath, [&d](const platform::HttpRequest& req, platform::HttpResponse& resp) {
      serveStatusHtml(d, req, resp);
    });
    route(kMetricsPath, [&d](const platform::HttpRequest&, platform::HttpResponse& resp) {
      resp.contentType = Metrics::kContentType;
      resp.body = d.metrics.render(scrapeFigures(d));
    });
  }
  route("/debug/maptable", [&d](const platform::HttpRequest&, platform::HttpResponse& resp) {
    resp.contentType = "application/json; charset=utf-8";
    resp.body = d.table.JSONString();
  });
}

void startHTTP(Daemon& d, Traps& traps, platform::Channel<bool>& ready,
               const std::vector<std::string>& cmdline) {
  platform::blockSignalsInThisThread();
  platform::HttpServer server;
  setupHandlers(d, traps, server, cmdline);
  auto access = makeHttpAccess(d.conf);
  if (!access) platform::fatal(access.error().text());
  if (!(*access)->open()) {
    server.setGuard([a = access->get()](const platform::HttpRequest& head) { return a->check(head); });
  }
  if (auto st = server.listen(d.conf.HTTP.Net, d.conf.HTTP.Listen); !st)
    platform::fatal("[{" + st.error().text() + "}]");
  platform::logLine("HTTP server started on " + d.conf.HTTP.Listen);
  if (auto warning = unguardedListenerWarning(d.conf, server.boundAddress())) platform::logLine(*warning);
  ready.send(true);
  Error err = server.serve();
  platform::fatal(err.text());
}

}  // namespace relvane
