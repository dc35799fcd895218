#include "support/snmpd_harness.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace relvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool onPath(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string binary(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// MIB modules the tests never read; leaving them out keeps start-up quick
// and keeps smux off TCP port 199.
constexpr const char* kSkippedModules =
    "-smux,mteTrigger,mteTriggerConf,mteEvent,mteEventConf,mteObjects,mteObjectsConf,"
    "hr_system,hr_storage,hr_device,hr_other,hr_proc,hr_network,hr_print,hr_disk,hr_partition,"
    "hr_filesys,hr_swrun,hr_swinst,disman/event,disman/schedule,schedule,ucd_snmp,"
    "host,notification-log-mib,target_counters_5_5";

}  // namespace

SnmpdHarness::SnmpdHarness() {
  fs::create_directories(dir_.path() / "agentx");
  // The folder the tools would make on their first run, saying so in the
  // output a test reads.
  fs::create_directories(dir_.path() / "persist" / "cert_indexes");
  fs::permissions(dir_.path() / "persist" / "cert_indexes", fs::perms::owner_all);
  fs::create_directories(dir_.path() / "conf");
  snmpPort_ = FreeUDPPort();
  trapPort_ = FreeUDPPort();
}

SnmpdHarness::~SnmpdHarness() {
  StopSnmpd(SIGTERM);
  StopProcess(trapd_, SIGTERM);
}

bool SnmpdHarness::Available() {
  for (const char* tool : {"snmpd", "snmptrapd", "snmpget", "snmpgetnext", "snmpwalk", "snmpbulkwalk"}) {
    if (!onPath(tool)) return false;
  }
  return true;
}

std::string SnmpdHarness::agent() const { return "127.0.0.1:" + std::to_string(snmpPort_); }

std::map<std::string, std::string> SnmpdHarness::environment() const {
  return {
      {"SNMP_PERSISTENT_DIR", (dir_.path() / "persist").string()},
      // Only our own configuration directory: no /etc/snmp, no ~/.snmp.
      {"SNMPCONFPATH", (dir_.path() / "conf").string()},
      {"MIBS", ""},
      {"MIBDIRS", (dir_.path() / "conf").string()},
  };
}

std::string SnmpdHarness::snmpdLog() const { return readFile(dir_.path() / "snmpd.log"); }
std::string SnmpdHarness::trapLog() const { return earlierTrapLog_ + readFile(dir_.path() / "snmptrapd.log"); }

bool SnmpdHarness::WaitForTrap(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (trapLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool SnmpdHarness::startTrapd(std::string* error) {
  if (trapd_ > 0) return true;
  auto conf = dir_.write("snmptrapd.conf", "disableAuthorization yes\ndoNotRetainNotificationLogs yes\n");
  auto log = (dir_.path() / "snmptrapd.log").string();
  trapd_ = SpawnProcess({binary("snmptrapd"), "-f", "-C", "-c", conf.string(), "-Lf", log, "-On", "-Oe",
                         "udp:127.0.0.1:" + std::to_string(trapPort_)},
                        environment(), (dir_.path() / "snmptrapd.out").string(), Spawned::kOwnGroup);
  if (trapd_ < 0) {
    if (error) *error = "cannot start snmptrapd";
    return false;
  }
  // Ready once it has written its start-up line.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(log).find("NET-SNMP version") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  if (error) *error = "snmptrapd did not start: " + trapLog() + readFile(dir_.path() / "snmptrapd.out");
  return false;
}

void SnmpdHarness::StopTrapd() {
  StopProcess(trapd_, SIGTERM);
  trapd_ = -1;
  // snmptrapd starts its log afresh: what it logged so far is kept here.
  earlierTrapLog_ = trapLog();
  fs::remove(dir_.path() / "snmptrapd.log");
}

bool SnmpdHarness::StartTrapd(std::string* error) { return startTrapd(error); }

bool SnmpdHarness::Start(std::string* error) {
  if (!startTrapd(error)) return false;
  if (snmpd_ > 0) return true;
  std::string conf =
      "master agentx\n"
      "agentXSocket unix:" + agentxSocket() + "\n"
      "agentXPerms 0777 0777\n"
      "agentXTimeout " + std::to_string(agentxTimeout_) + "\n"
      "agentXRetries 5\n"
      "rocommunity public 127.0.0.1\n"
      "rwcommunity private 127.0.0.1\n"
      "trap2sink udp:127.0.0.1:" + std::to_string(trapPort_) + " public\n";
  if (!config_.empty()) conf = config_;
  // Not named snmpd.conf: that name belongs to the persistent store.
  auto confPath = dir_.write("agent.conf", conf);
  snmpd_ = SpawnProcess({binary("snmpd"), "-f", "-Lo", "-C", "-c", confPath.string(), "-I", kSkippedModules,
                         "udp:127.0.0.1:" + std::to_string(snmpPort_)},
                        environment(), (dir_.path() / "snmpd.log").string(), Spawned::kOwnGroup);
  if (snmpd_ < 0) {
    if (error) *error = "cannot start snmpd";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(agentxSocket())) {
      auto probe = Tool("snmpget", {"-t", "1", "-r", "0"}, {"1.3.6.1.2.1.1.3.0"});
      if (probe.exitCode == 0) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (error) *error = "snmpd did not start: " + snmpdLog();
  return false;
}

void SnmpdHarness::StopSnmpd(int sig) {
  StopProcess(snmpd_, sig);
  snmpd_ = -1;
}

ProcessResult SnmpdHarness::Tool(const std::string& tool, const std::vector<std::string>& options,
                                 const std::vector<std::string>& oids) const {
  std::vector<std::string> argv = {tool, "-v2c", "-c", "public", "-On", "-Oe", "-t", "3", "-r", "1"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(agent());
  argv.insert(argv.end(), oids.begin(), oids.end());
  return RunProcess(argv, environment(), 60s);
}

ProcessResult SnmpdHarness::Get(const std::vector<std::string>& oids, const std::vector<std::string>& options) const {
  return Tool("snmpget", options, oids);
}
ProcessResult SnmpdHarness::GetNext(const std::vector<std::string>& oids,
                                    const std::vector<std::string>& options) const {
  return Tool("snmpgetnext", options, oids);
}
ProcessResult SnmpdHarness::Walk(const std::string& oid, const std::vector<std::string>& options) const {
  return Tool("snmpwalk", options, {oid});
}
ProcessResult SnmpdHarness::BulkWalk(const std::string& oid, const std::vector<std::string>& options) const {
  return Tool("snmpbulkwalk", options, {oid});
}

}  // namespace relvane::testing
