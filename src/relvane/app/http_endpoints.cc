#include "relvane/app/http_endpoints.h"

#include <fmt/format.h>

#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "relvane/app/http_access.h"
#include "relvane/config/version.h"

namespace relvane {

Status checkStatusEndpoint(const Configuration& conf) {
  if (!conf.InternalStatus.Enabled) return {};
  const std::string& ep = conf.InternalStatus.Endpoint;
  if (ep.empty() || ep.front() != '/' || ep == "/trap" || ep == "/debug/maptable")
    return failf("Invalid InternalStatus.Endpoint: {:?} (it must start with \"/\" and differ from \"/trap\" and \"/debug/maptable\")",
                 ep);
  if (ep == kMetricsPath)
    return failf("Invalid InternalStatus.Endpoint: {:?} (\"{}\" serves the Prometheus metrics)", ep, kMetricsPath);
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
    return fmt::format(R"({{"BuildTime":"{}","Elements":{}}})", d.table.GetBuildTime(), d.table.GetElementsCount());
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
  f.mappingTableEntries = d.table.GetElementsCount();
  f.mappingTableBuildTime = d.table.GetBuildTime();
  f.hostgroupTableEntries = d.hostgroups.Get()->size();
  f.subtrees = d.sessions.size();
  f.registeredSubtrees = d.sessions.registeredSubtrees();
  f.startTime = d.startTime;
  return f;
}

void setupHandlers(Daemon& d, Traps& traps, platform::HttpServer& server,
                   const std::vector<std::string>& cmdline) {
  traps.startQueue();
  server.handle("/trap", [&traps](const platform::HttpRequest& req, platform::HttpResponse& resp) {
    traps.trapHandler(req, resp);
  });
  if (d.conf.InternalStatus.Enabled) {
    auto page = setupMonitoring(d, cmdline);
    server.handle(d.conf.InternalStatus.Endpoint, [page](const platform::HttpRequest&, platform::HttpResponse& resp) {
      resp.contentType = "application/json; charset=utf-8";
      resp.body = page->render();
    });
    server.handle(kMetricsPath, [&d](const platform::HttpRequest&, platform::HttpResponse& resp) {
      resp.contentType = Metrics::kContentType;
      resp.body = d.metrics.render(scrapeFigures(d));
    });
  }
  server.handle("/debug/maptable", [&d](const platform::HttpRequest&, platform::HttpResponse& resp) {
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
