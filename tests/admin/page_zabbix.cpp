// A fake Zabbix API for the status page's browser test and its benchmark:
// the demo's hosts and groups, triggers whose names are hostile (markup,
// quotes, ampersands, right-to-left marks, a very long text), and with
// --triggers N as many synthetic tagged triggers besides. Prints its API URL
// on the first line of standard output and serves until it is killed.
// Login: Admin / zabbix.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/fake_zabbix.h"

using namespace relvane::testsupport;

int main(int argc, char** argv) {
  long synthetic = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--triggers") == 0 && i + 1 < argc) synthetic = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: page_zabbix [--triggers N]\n");
      return 2;
    }
  }
  FakeZabbix::Options options;
  options.version = "6.0.14";
  FakeZabbix zbx(options);
  zbx.setHostGroups({{"2", "Linux servers"}, {"4", "Network devices"}, {"7", "Lab <b>&amp; \"test\"</b>"}});
  const std::int64_t now = std::time(nullptr);
  FakeHost web{"10101", "web01"}, db{"10102", "db01"}, core{"10103", "core-sw1"},
      evil{"10104", "<i>evil</i>-host&co"};
  std::vector<FakeTrigger> triggers = {
      {"20001", "High CPU load on {HOST.NAME}", "avg(/web01/system.cpu.load,5m)>5", "", "0", 1, now - 600, 4, 0,
       false, {{"OIDSuffix", "1"}}, {web}, {"2"}},
      {"20002", "Free disk space is low on {HOST.NAME}", "last(/db01/vfs.fs.pused[/])>90", "", "0", 0, now - 7200,
       2, 0, false, {{"OIDSuffix", "2"}}, {db}, {"2"}},
      {"20003", "Replication lag too high", "last(/db01/pg.replication.lag)>60", "", "0", 1, now - 120, 5, 0,
       false, {{"OIDSuffix", "3"}}, {db, web}, {"2"}},
      {"20004", "Interface Gi0/1 down on {HOST.NAME}", "last(/core-sw1/net.if.status[Gi0/1])=2", "", "0", 0,
       now - 86400, 3, 0, false, {{"OIDSuffix", "11"}, {"OIDGroup", "network"}}, {core}, {"4"}},
      {"20005", "Fan failure on {HOST.NAME}", "last(/core-sw1/sensor.fan)=0", "", "1", 0, 0, 1, 0, false,
       {{"OIDSuffix", "12"}, {"OIDGroup", "network"}}, {core}, {"4"}},
      // Names are user input: each of these must show as the text it is.
      {"20101", "<script>document.title='PWNED'</script>Disk full on {HOST.NAME}", "last(/web01/x)=1", "", "0", 1,
       now - 60, 4, 0, false, {{"OIDSuffix", "101"}}, {web}, {"2"}},
      {"20102", "<img src=x onerror=\"document.body.dataset.pwned=1\"> \"quoted\" & 'single' &amp; <b>bold</b>",
       "last(/db01/x)=1", "", "0", 0, now - 60, 2, 0, false, {{"OIDSuffix", "102"}}, {db}, {"2"}},
      {"20103", "\xE2\x80\xAE" "desrever" "\xE2\x80\xAC then \xD7\xA9\xD7\xA8\xD7\xAA \xD7\xA0\xD7\xA4\xD7\x9C (RTL)",
       "last(/db01/y)=1", "", "0", 0, now - 60, 3, 0, false, {{"OIDSuffix", "103"}}, {db}, {"2"}},
      {"20104", "Long: " + std::string(600, 'W') + " end of the long name", "last(/web01/z)=1", "", "0", 0,
       now - 60, 1, 0, false, {{"OIDSuffix", "104"}}, {web}, {"2"}},
      {"20105", "Host name with markup", "last(/evil/a)=1", "", "0", 1, now - 30, 0, 0, false,
       {{"OIDSuffix", "105"}}, {evil}, {"7"}},
  };
  for (long i = 0; i < synthetic; ++i) {
    std::string id = std::to_string(1000000 + i);
    FakeHost h{std::to_string(200000 + i % 1000), "node" + std::to_string(i % 1000)};
    triggers.push_back({id, "Synthetic check " + std::to_string(i) + " on {HOST.NAME}", "last(/n/x)=1", "", "0",
                        i % 7 == 0 ? 1 : 0, now - i, static_cast<int>(i % 6), 0, false,
                        {{"OIDSuffix", std::to_string(100000 + i)}}, {h}, {"2"}});
  }
  zbx.setTriggers(std::move(triggers));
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
