#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/systemd_notify.h"
#include "relvane/config/configuration.h"
#include "relvane/app/daemon.h"
#include "relvane/values/debug.h"
#include "relvane/config/flags.h"
#include "relvane/serve/handler_assignment.h"
#include "relvane/app/http_endpoints.h"
#include "relvane/app/rebuild.h"
#include "relvane/serve/subtree_sessions.h"
#include "relvane/traps/traps.h"
#include "zabbix/call_observer.h"

using namespace relvane;

int main(int argc, char** argv) {
  // Process initialisation: before any thread exists, so every thread
  // inherits the blocked signals and only the listener takes them.
  platform::blockSignalsInThisThread();
  platform::ignoreSigpipe();
  initDebugSwitch();
  static Daemon d;  // lives until the process ends; never destroyed
  zabbix::setCallObserver(&d.metrics);
  (void)problemParams();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parseFlags(args);
  std::string program = args.empty() ? "relvane" : args[0];
  switch (parsed.outcome) {
    case FlagsOutcome::kHelp:
      std::cerr << usageText(program) << std::flush;
      return 0;
    case FlagsOutcome::kError:
      std::cerr << parsed.message << "\n" << usageText(program) << std::flush;
      return 2;
    case FlagsOutcome::kRun:
      break;
  }

  // 1. Configuration.
  platform::notifyStatus("Loading the configuration");
  auto conf = loadConf(parsed.flags.configPath);
  if (!conf) platform::fatal(platform::escapeControl(conf.error().text()));
  d.conf = std::move(*conf);
  if (auto st = checkStatusEndpoint(d.conf); !st) platform::fatal(st.error().text());
  auto traps = Traps::create(d);
  if (!traps) platform::fatal(traps.error().text());

  // Signal 12 is held until start-up is complete, then acted upon; when
  // manual rebuilds are off it is caught and ignored.
  static platform::Channel<int> signalQueue(1);
  bool manual = d.conf.MappingTable.AllowManualRebuild;
  platform::startSignalListener([manual] {
    if (manual) signalQueue.trySend(12);
  });

  // 2. Caches and the ready hand-off.
  d.initCache();
  static platform::Channel<bool> ready(0);

  // 3, 4. Zabbix.
  platform::notifyStatus("Connecting to the Zabbix API");
  // An API token wins over User and Secret.
  const zabbix::TLSTrust trust{d.conf.ZabbixAPI.CAFile};
  auto conn = d.conf.ZabbixAPI.Token.empty()
                  ? zabbix::Connection::NewConnection(d.conf.ZabbixAPI.Endpoint, d.conf.ZabbixAPI.User,
                                                      d.conf.ZabbixAPI.Secret, d.conf.ZabbixAPI.Timeout, trust)
                  : zabbix::Connection::NewTokenConnection(d.conf.ZabbixAPI.Endpoint, d.conf.ZabbixAPI.Token,
                                                           d.conf.ZabbixAPI.Timeout, trust);
  if (!conn) platform::fatal(platform::escapeControl(conn.error().text()));
  d.connectZabbix(std::move(*conn));
  platform::logf("Connected to Zabbix API v{}", platform::escapeControl(d.conn->ZBXVersion()));

  // 5. AgentX sessions.
  platform::notifyStatus("Opening the AgentX sessions");
  startAgentX(d);

  // 6. First build and the schedules.
  platform::notifyStatus("Building the mapping table");
  static auto tickers = rebuildCacheAndSchedule(d);

  // 7-9. HTTP, then ready.
  platform::notifyStatus("Starting the HTTP server");
  static std::unique_ptr<Traps> trapsOwner = std::move(*traps);
  std::thread([args] { startHTTP(d, *trapsOwner, ready, args); }).detach();
  ready.receive();
  platform::logLine("Ready");
  platform::notifyReady("Ready");

  if (manual) {
    std::thread([] {
      while (true) {
        signalQueue.receive();
        manualRebuild(d);
      }
    }).detach();
  }

  // 10. The other threads do the work from here on.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
