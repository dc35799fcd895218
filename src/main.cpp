// The daemon's start-up, step by step. Each step either completes or ends
// the process with one line (exit 1); after "Ready" the threads started here
// do the work until the process ends. There is no orderly shutdown: the
// signals that end the daemon end it where it stands.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentx/debug.h"
#include "platform/channel.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/systemd_notify.h"
#include "relvane/app/daemon.h"
#include "relvane/app/heartbeat.h"
#include "relvane/app/http_endpoints.h"
#include "relvane/app/rebuild.h"
#include "relvane/app/startup_bounds.h"
#include "relvane/app/zabbix_connector.h"
#include "relvane/config/configuration.h"
#include "relvane/config/env_names.h"
#include "relvane/config/flags.h"
#include "relvane/serve/handler_assignment.h"
#include "relvane/serve/subtree_sessions.h"
#include "relvane/traps/traps.h"
#include "relvane/values/debug.h"
#include "zabbix/call_observer.h"
#include "zabbix/conn.h"

using namespace relvane;

namespace {

// Before any thread exists, so every thread inherits the blocked signals and
// only the listener takes them.
void prepareProcess() {
  platform::blockSignalsInThisThread();
  platform::ignoreSigpipe();
  initDebugSwitch();
}

// The exit status when the flags end the run (help: 0, an error: 2, each
// with the usage text), or nothing to go on.
std::optional<int> handleFlags(const FlagsResult& parsed, const std::vector<std::string>& args) {
  std::string program = args.empty() ? "relvane" : args[0];
  switch (parsed.outcome) {
    case FlagsOutcome::kHelp:
      std::cerr << usageText(program) << std::flush;
      return 0;
    case FlagsOutcome::kVersion:
      std::cout << versionText(program) << std::flush;
      return 0;
    case FlagsOutcome::kError:
      std::cerr << parsed.message << "\n" << usageText(program) << std::flush;
      return 2;
    case FlagsOutcome::kRun:
      break;
  }
  return std::nullopt;
}

// TELMIR_HTTP_LISTEN and the like are still read; one line names them, so
// an installation can move to the RELVANE_ names.
void warnAboutLegacyVariables() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  std::vector<std::string> read = overrideVariables();
  read.emplace_back(kDebugHandlersVariable);
  read.emplace_back(agentx::kTracingVariable);
  if (auto line = legacyWarning(legacyVariables(names, read)); !line.empty()) platform::logLine(line);
}

// Everything the running daemon owns, with the threads it starts. One lives
// on main's frame, which never returns once it exists, so what the threads
// reach stays valid until the process ends.
// Steps that wait on a peer tell systemd how long they may take.
std::chrono::microseconds bound(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); }

class App {
 public:
  explicit App(std::vector<std::string> args) : args_(std::move(args)), calls_(d_.metrics.zabbixCalls()) {
    zabbix::setCallObserver(&calls_);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The configuration and the checks of it that need nothing else.
  void loadConfiguration(const std::string& path) {
    platform::notifyStatus("Loading the configuration");
    auto conf = loadConf(path);
    if (!conf) platform::fatal(platform::escapeControl(conf.error().text()));
    d_.conf = std::move(*conf);
    platform::logf("Read the configuration from {}", platform::escapeControl(d_.conf.ConfigFile));
    if (auto st = checkStatusEndpoint(d_.conf); !st) platform::fatal(st.error().text());
    if (auto st = Traps::checkConfiguration(d_.conf.SNMP); !st) platform::fatal(st.error().text());
  }

  // From here on signal 12 is taken: held (one at most) until start-up is
  // complete, then acted upon; when manual rebuilds are off, ignored.
  void listenForSignals() {
    manualRebuilds_ = d_.conf.MappingTable.AllowManualRebuild;
    platform::startSignalListener([this, manual = manualRebuilds_] {
      if (manual) signals_.trySend(12);
    });
  }

  void createCaches() { d_.initCache(); }

  // Before anything connects: a state directory that cannot be used ends
  // the start at once.
  void openStateDirectory() {
    if (auto st = d_.openNotificationLog(); !st) platform::fatal(platform::escapeControl(st.error().text()));
  }

  // An API token wins over User and Secret. A Zabbix that is down or slow
  // does not hold the start: after kConnectGrace the subtrees are opened
  // anyway and answer errors for what needs Zabbix until it answers; the
  // connection is made in the background. A refusal that will not pass (a
  // certificate, a login) still ends the start.
  void connectZabbix() {
    platform::notifyStep("Connecting to the Zabbix API", bound(startupBounds(d_.conf).connectZabbix));
    const auto& api = d_.conf.ZabbixAPI;
    const zabbix::TLSTrust trust{api.CAFile};
    const auto pageSize = static_cast<std::size_t>(api.BuildPageSize);
    std::unique_ptr<zabbix::Connection> conn;
    if (api.Token.empty()) {
      conn = zabbix::Connection::Unconnected(api.Endpoint, api.User, api.Secret, api.Timeout, trust, pageSize);
    } else {
      auto c = zabbix::Connection::UnconnectedWithToken(api.Endpoint, api.Token, api.Timeout, trust, pageSize);
      if (!c) platform::fatal(platform::escapeControl(c.error().text()));
      conn = std::move(*c);
    }
    zabbix::Connection& connection = *conn;
    d_.connectZabbix(std::move(conn));
    connector_ = std::make_unique<ZabbixConnector>(connection, [this] { calls_.answered(); });
    auto first = connector_->start(kConnectGrace);
    switch (first.first) {
      case ZabbixConnector::First::kConnected:
        platform::logf("Connected to Zabbix API v{}", platform::escapeControl(connection.ZBXVersion()));
        break;
      case ZabbixConnector::First::kFailed:
        if (first.error.kind() == ErrorKind::kRefused) platform::fatal(platform::escapeControl(first.error.text()));
        platform::logLine(platform::escapeControl(first.error.text()));
        platform::logLine("Starting without the Zabbix API; connecting in the background");
        break;
      case ZabbixConnector::First::kPending:
        platform::logf("The Zabbix API has not answered within {}s; connecting in the background",
                       std::chrono::duration_cast<std::chrono::seconds>(kConnectGrace).count());
        break;
    }
  }

  void openAgentXSessions() {
    platform::notifyStep("Opening the AgentX sessions", bound(startupBounds(d_.conf).openAgentX));
    startAgentX(d_.conf, &d_.metrics.agentx(), d_.sessions);
    d_.installStatusSubtree();
  }

  // The first build, its handler assignment, then the two schedules; a
  // Zabbix that is only slow gets its first connection attempt to end
  // first. A failed first build is retried soon; until one succeeds the
  // subtrees answer errors, not an empty table.
  void buildTables() {
    platform::notifyStep("Building the mapping table", bound(startupBounds(d_.conf).firstBuild));
    connector_->waitFirstAttempt();
    builds_ = std::make_unique<Rebuilds>(d_);
    calls_.watch(builds_.get());
    builds_->start();
  }

  // The HTTP thread; returns once it serves.
  void startHTTPServer() {
    platform::notifyStatus("Starting the HTTP server");
    auto traps = Traps::create(d_.trapsContext());
    if (!traps) platform::fatal(traps.error().text());
    traps_ = std::move(*traps);
    http_ = std::thread([this] { startHTTP(d_, *traps_, ready_, args_); });
    ready_.receive();
  }

  void startHeartbeat() {
    heartbeat_ = Heartbeat::start(d_.conf.SNMP.HeartbeatInterval, [this] { return d_.statusFigures(); }, *traps_);
  }

  void announceReady() {
    platform::logLine("Ready");
    platform::notifyReady("Ready");
  }

  // The held signal 12, if any, and every later one run a manual rebuild.
  void startManualRebuilds() {
    if (!manualRebuilds_) return;
    rebuilds_ = std::thread([this] {
      while (true) {
        signals_.receive();
        builds_->manual();
      }
    });
  }

  // The HTTP thread ends only with the process (its serving stopping is
  // fatal), and so does the rebuild thread.
  [[noreturn]] void waitForever() {
    http_.join();
    if (rebuilds_.joinable()) rebuilds_.join();
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
  }

 private:
  // How long the start waits for Zabbix's first answer before it goes on
  // without: well inside snmpd's patience and systemd's start timeout.
  static constexpr std::chrono::seconds kConnectGrace{2};

  std::vector<std::string> args_;
  Daemon d_;
  std::unique_ptr<ZabbixConnector> connector_;
  bool manualRebuilds_ = false;
  platform::Channel<int> signals_{1};  // capacity 1: one signal held
  platform::Channel<bool> ready_{0};
  std::unique_ptr<Rebuilds> builds_;
  ZabbixCalls calls_;
  std::unique_ptr<Traps> traps_;
  std::unique_ptr<Heartbeat> heartbeat_;
  std::thread http_;
  std::thread rebuilds_;
};

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parseFlags(args);
  if (auto exitCode = handleFlags(parsed, args)) return *exitCode;

  warnAboutLegacyVariables();
  App app(std::move(args));
  app.loadConfiguration(parsed.flags.configPath);
  app.listenForSignals();
  app.createCaches();
  app.openStateDirectory();
  app.connectZabbix();
  app.openAgentXSessions();
  app.buildTables();
  app.startHTTPServer();
  app.startHeartbeat();
  app.announceReady();
  app.startManualRebuilds();
  app.waitForever();
}
