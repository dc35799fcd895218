// A DEMO Zabbix API for trying relvane without a Zabbix server: it answers
// the JSON-RPC calls relvane makes from a small built-in data set (three
// hosts, two host groups, five tagged triggers, two of them in problem).
// Prints its API URL on the first line of standard output, then serves
// until it is killed. Login: Admin / zabbix.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/fake_zabbix.h"

using namespace relvane::testsupport;

int main() {
  FakeZabbix::Options options;
  options.version = "6.0.14";
  // Tests that look for the secret in outputs need one that is unique.
  if (const char* pw = std::getenv("DEMO_ZABBIX_PASSWORD"); pw && *pw) options.password = pw;
  FakeZabbix zbx(options);
  zbx.setHostGroups({{"2", "Linux servers"}, {"4", "Network devices"}});
  std::int64_t now = std::time(nullptr);
  FakeHost web{"10101", "web01"}, db{"10102", "db01"}, core{"10103", "core-sw1"};
  zbx.setTriggers({
      {"20001", "High CPU load on {HOST.NAME}", "avg(/web01/system.cpu.load,5m)>5", "", "0", 1, now - 600, 4, 0,
       false, {{"OIDSuffix", "1"}, {"service", "web"}}, {web}, {"2"}},
      {"20002", "Free disk space is low on {HOST.NAME}", "last(/db01/vfs.fs.pused[/])>90", "", "0", 0, now - 7200,
       2, 0, false, {{"OIDSuffix", "2"}}, {db}, {"2"}},
      {"20003", "Replication lag too high", "last(/db01/pg.replication.lag)>60", "", "0", 1, now - 120, 5, 0,
       false, {{"OIDSuffix", "3"}, {"team", "dba"}}, {db, web}, {"2"}},
      {"20004", "Interface Gi0/1 down on {HOST.NAME}", "last(/core-sw1/net.if.status[Gi0/1])=2", "", "0", 0,
       now - 86400, 3, 0, false, {{"OIDSuffix", "11"}, {"OIDGroup", "network"}}, {core}, {"4"}},
      {"20005", "Fan failure on {HOST.NAME}", "last(/core-sw1/sensor.fan)=0", "", "1", 0, 0, 1, 0, false,
       {{"OIDSuffix", "12"}, {"OIDGroup", "network"}}, {core}, {"4"}},
  });
  std::printf("%s\n", zbx.url().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
