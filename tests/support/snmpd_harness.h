// A private net-snmp snmpd acting as AgentX master on a unix socket in a temp
// directory, with SNMP on a free loopback UDP port, and a snmptrapd on
// another free loopback port that logs every notification to a file. It reads
// no system configuration and keeps its persistent files in the temp dir, so
// the machine's own snmpd, if any, is left alone. Plus runners for snmpget,
// snmpgetnext, snmpwalk and snmpbulkwalk with numeric output (-On -Oe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace relvane::testing {

class SnmpdHarness {
 public:
  SnmpdHarness();
  ~SnmpdHarness();  // stops both daemons
  SnmpdHarness(const SnmpdHarness&) = delete;
  SnmpdHarness& operator=(const SnmpdHarness&) = delete;

  // True when snmpd, snmptrapd and the command-line tools are installed.
  static bool Available();

  // Starts snmptrapd (first time only) and snmpd, and waits until snmpd
  // answers SNMP and its AgentX socket exists. On failure error says why.
  bool Start(std::string* error = nullptr);
  // Ends snmpd with the signal (SIGTERM, SIGKILL, ...) and waits for it.
  void StopSnmpd(int sig = 15);
  // Ends snmptrapd: what snmpd sends meanwhile is lost, as a datagram lost
  // on the way would be. StartTrapd starts it again on the same port, its
  // log going on, and waits until it listens.
  void StopTrapd();
  bool StartTrapd(std::string* error = nullptr);
  // How long snmpd waits for a subagent's answer (default 1 s); takes
  // effect at the next Start.
  void setAgentXTimeout(int seconds) { agentxTimeout_ = seconds; }
  // A whole snmpd configuration instead of the built-in one, from the next
  // Start on. It must make snmpd an AgentX master on agentxSocket() and
  // let community "public" read 1.3.6.1.2.1.1.3.0, which Start polls.
  void setConfig(std::string text) { config_ = std::move(text); }
  // A folder of the harness's own, for files a configuration includes.
  std::string dir() const { return dir_.path().string(); }

  // For the AgentX client: Net "unix" and this path.
  std::string agentxSocket() const { return (dir_.path() / "agentx" / "master").string(); }
  int snmpPort() const { return snmpPort_; }
  int trapPort() const { return trapPort_; }
  // The snmptrapd process (-1 before Start), for tests that stop it.
  pid_t trapdPid() const { return trapd_; }
  // The snmpd process (-1 when not running), for tests that stall it.
  pid_t snmpdPid() const { return snmpd_; }
  // "127.0.0.1:<port>", the tools' agent argument.
  std::string agent() const;

  std::string snmpdLog() const;
  std::string trapLog() const;
  // Waits until the trap log contains the text.
  bool WaitForTrap(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The tools, as SNMPv2c with community "public", 3 s timeout, 1 retry,
  // numeric OIDs and enums; extra options go before the agent argument.
  ProcessResult Get(const std::vector<std::string>& oids, const std::vector<std::string>& options = {}) const;
  ProcessResult GetNext(const std::vector<std::string>& oids, const std::vector<std::string>& options = {}) const;
  ProcessResult Walk(const std::string& oid, const std::vector<std::string>& options = {}) const;
  ProcessResult BulkWalk(const std::string& oid, const std::vector<std::string>& options = {}) const;
  ProcessResult Tool(const std::string& tool, const std::vector<std::string>& options,
                     const std::vector<std::string>& oids) const;

  // The environment every spawned net-snmp program gets.
  std::map<std::string, std::string> environment() const;

 private:
  bool startTrapd(std::string* error);

  TempDir dir_;
  int snmpPort_ = -1;
  int trapPort_ = -1;
  pid_t snmpd_ = -1;
  pid_t trapd_ = -1;
  int agentxTimeout_ = 1;
  std::string earlierTrapLog_;  // the log of an snmptrapd stopped before
  std::string config_;
};

}  // namespace relvane::testing
