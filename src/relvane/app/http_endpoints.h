// The daemon's HTTP side: "/trap", "/debug/maptable" and the status page,
// served on HTTP.Net / HTTP.Listen. Reads the tables, never writes them.
#pragma once

#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/status_page.h"
#include "relvane/app/daemon.h"
#include "relvane/app/status_html.h"
#include "relvane/traps/traps.h"

namespace relvane {

// Prometheus text exposition of the daemon's own figures, served beside the
// status page when InternalStatus.Enabled is true.
inline constexpr char kMetricsPath[] = "/metrics";

// An InternalStatus.Endpoint that cannot be registered (empty, not starting
// with "/", or taken by another endpoint) is refused at start.
Status checkStatusEndpoint(const Configuration& conf);

// Registers the endpoints; starts the timed queue first when in queue mode.
void setupHandlers(Daemon& d, Traps& traps, platform::HttpServer& server,
                   const std::vector<std::string>& cmdline);
// What a "/metrics" scrape reads from the daemon's state.
ScrapeFigures scrapeFigures(Daemon& d);
// The health section's figures, read now.
HealthView healthView(Daemon& d);
// Problem-subtree entries listed on the page; the object list has them all.
inline constexpr std::size_t kProblemRowsShown = 20;
// The status page for people ("/", with InternalStatus.Enabled).
void serveStatusHtml(Daemon& d, const platform::HttpRequest& req, platform::HttpResponse& resp);
// Publishes the status variables and returns the page.
std::shared_ptr<platform::StatusPage> setupMonitoring(Daemon& d, const std::vector<std::string>& cmdline);

// The HTTP thread's body: endpoints, listen (a failure logs "[{%s}]" and
// exits 1), "HTTP server started on %s", the ready token, then serving
// until the process ends (serving stopping is fatal).
void startHTTP(Daemon& d, Traps& traps, platform::Channel<bool>& ready,
               const std::vector<std::string>& cmdline);

}  // namespace relvane
