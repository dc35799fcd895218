// The daemon binary's HTTP side, end to end: a private snmpd + snmptrapd,
// the fake Zabbix, relvane itself and curl as the client. The HttpLoad
// cases are disabled here and run by bench/http_load.sh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/fake_zabbix.h"
#include "support/snmpd_harness.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SnmpdHarness;
using testing::TempDir;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;

// Used both as the daemon's SNMP.BaseOID and in the expected bindings, so a change here moves both
// sides together. snmptrapd prints OIDs with a leading dot, which the tests put in front
// themselves.
const std::string kBase = "1.3.6.1.4.1.3043.7.55";
const std::string kTrapOID = "1.3.6.1.4.1.3043.0";
// Has to differ from kBase. Both kinds of notification carry kTrapOID as their trap OID, so the
// prefix of the column bindings is what tells a problem trap from an OID-suffix trap.
const std::string kProblemTrapOID = "1.3.6.1.4.1.3049.7.55";

// A file that cannot be opened reads as an empty string, so a polling caller simply finds no match
// yet and tries again.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0, left by the zero-initialised address, makes the kernel choose a port, and
// getsockname reads it back. The socket is closed before returning so that the caller's own
// process can bind the port.
int freeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills sin_port in network byte order, so it has to be swapped before it is printed
  // into a URL or a Listen address.
  return ntohs(a.sin_port);
}

// One run of the daemon binary with a configuration; output in a log file.
class DaemonRun {
 public:
  ~DaemonRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Starts and waits until "Ready" or the process ended.
  bool start(const json& conf) {
    port_ = freeTCPPort();
    json c = conf;
    if (!c["HTTP"].contains("Listen")) c["HTTP"]["Listen"] = "127.0.0.1:" + std::to_string(port_);
    // Its own notification numbers, from 1, never the system's.
    if (!c.contains("StateDirectory")) {
      std::filesystem::create_directories(dir_.path() / "state");
      c["StateDirectory"] = (dir_.path() / "state").string();
    }
    // "{port}" in a given Listen stands for the free port.
    std::string listen = c["HTTP"]["Listen"];
    if (auto p = listen.find("{port}"); p != std::string::npos) {
      c["HTTP"]["Listen"] = listen.replace(p, 6, std::to_string(port_));
    }
    auto path = dir_.write("relvane.json", c.dump(2));
    logPath_ = (dir_.path() / "relvane.log").string();
    std::ofstream(logPath_, std::ios::trunc).close();  // a run after a stop waits for its own "Ready"
    pid_ = testing::SpawnProcess({RELVANE_BINARY, "-c", path.string()}, {}, logPath_);
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(" Ready\n") != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }
  // The exit status once it ended by itself (waits up to the limit).
  int waitExit(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return pid_ > 0 ? -2 : exitCode_;
  }
  void signal(int sig) {
    // Once reaped, pid_ is -1, and kill(-1) would reach every process.
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string log() const { return readFile(logPath_); }
  std::size_t count(const std::string& text) const {
    std::string l = log();
    std::size_t n = 0;
    for (auto p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }
  bool waitForLog(const std::string& text, std::size_t n = 1, std::chrono::milliseconds limit = 20s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // The destructor's body ends the daemon before the members are destroyed, so the directory
  // outlives the process that writes its log there.
  TempDir dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int port_ = 0;
};

// A status of 0 stands for no HTTP answer at all: curl prints 000 as the code when the connection
// or the transfer gave none.
struct Http {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request with curl; extra options before the URL.
Http curl(const std::string& url, std::vector<std::string> options = {}) {
  // The -w text is written after the body and starts with a newline of its own, so the last
  // newline of the output separates the two even if the body has newlines. A body of "{\n}\n"
  // gives "{\n}\n\n200 application/json", and cutting at the last newline leaves the body intact.
  std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-w", "\n%{http_code} %{content_type}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  ProcessResult r = RunProcess(argv);
  Http h;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return h;
  h.body = r.out.substr(0, nl);
  std::string tail = r.out.substr(nl + 1);
  // atoi stops at the blank, so "200 text/html" gives 200.
  h.status = std::atoi(tail.c_str());
  // Split at the first blank, since the type can hold one itself, as in "application/json;
  // charset=utf-8".
  auto sp = tail.find(' ');
  if (sp != std::string::npos) h.contentType = tail.substr(sp + 1);
  return h;
}

// The notifications in snmptrapd's log, each as its list of bindings.
std::vector<std::vector<std::string>> trapsIn(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Each notification has to carry the snmpTrapOID.0 binding, so a line without it is some other
    // output of snmptrapd and is skipped. This relies on one line per notification with numeric
    // OIDs.
    if (line.find(".1.3.6.1.6.3.1.1.4.1.0 = OID:") == std::string::npos) continue;
    std::vector<std::string> binds;
    std::size_t start = 0;
    // Cuts the line at its tabs. "A\tB" gives "A" from position 0 and then, from position 2 with
    // no further tab, "B". Empty pieces, from a tab at either end or two in a row, are dropped so
    // that positions in the result count real bindings.
    while (start <= line.size()) {
      auto tab = line.find('\t', start);
      std::string b = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (!b.empty()) binds.push_back(b);
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(binds));
  }
  return out;
}

// Notifications whose bindings include the text.
std::vector<std::vector<std::string>> trapsWith(const SnmpdHarness& snmpd, const std::string& text) {
  std::vector<std::vector<std::string>> out;
  // Whole bindings are compared, not parts of them: a search for "INTEGER: 7" as text would also
  // hit "INTEGER: 77".
  for (auto& t : trapsIn(snmpd.trapLog()))
    for (auto& b : t)
      if (b == text) {
        // The break counts a notification once even if the same binding occurs in it twice.
        out.push_back(t);
        break;
      }
  return out;
}

// Notifications go out over UDP to another process, so a test has to poll for them. The log
// belongs to the whole suite and n is a minimum: a trap sent by an earlier test satisfies the wait
// too, which is why a test that needs an exact count uses a trigger id no other test sends.
bool waitTraps(const SnmpdHarness& snmpd, const std::string& text, std::size_t n,
               std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (trapsWith(snmpd, text).size() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Makes a trigger in the problem state. The suffix becomes the last arc of the trap's OIDs through
// the OIDSuffix tag; with an empty suffix the tag is left out. Priority and lastchange are
// parameters because the severity filter and the timed mode depend on them.
FakeTrigger trigger(std::string id, std::string suffix, int priority, std::int64_t lastchange) {
  FakeTrigger t;
  t.triggerid = std::move(id);
  t.description = "Trigger " + t.triggerid;
  t.expression = "last(/h/item)>1";
  t.priority = priority;
  t.value = 1;
  t.lastchange = lastchange;
  if (!suffix.empty()) t.tags = {{"OIDSuffix", suffix}};
  // Two hosts, so that the tests see how names are joined: the host binding is expected as
  // "db01,web01".
  t.hosts = {{"10101", "db01"}, {"10102", "web01"}};
  return t;
}

// One snmpd and snmptrapd pair serves the whole suite, while zbx is an ordinary member and so new
// for each test. The tests hold DaemonRun as a local variable, so the daemon is gone before the
// fake Zabbix it talks to is destroyed.
class HttpDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without net-snmp snmpd_ stays null, and SetUp turns that into a skip of each test.
    if (!SnmpdHarness::Available()) return;
    snmpd_ = new SnmpdHarness();
    std::string err;
    if (!snmpd_->Start(&err)) {
      // A harness that is installed but does not start is reported as a failure. Resetting the
      // pointer then makes the tests skip instead of running into a dead agent.
      ADD_FAILURE() << err;
      delete snmpd_;
      snmpd_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete snmpd_;
    snmpd_ = nullptr;
  }
  void SetUp() override {
    // Has to come first: conf() dereferences snmpd_ without a check.
    if (!snmpd_) GTEST_SKIP() << "net-snmp not available";
    // Ten triggers, the number the map dump test expects in "Elements". Those with priority 1 (8,
    // 101 and 201) lie below ProblemMinSeverity 2 and give an OID-suffix trap alone. 202 to 204
    // differ in priority and lastchange for the timed mode.
    zbx.setTriggers({trigger("7", "7", 4, 1700000000), trigger("8", "8", 1, 1700000001),
                     trigger("101", "101", 1, 1), trigger("102", "102", 3, 100), trigger("103", "103", 4, 200),
                     trigger("104", "104", 4, 150), trigger("201", "201", 1, 1), trigger("202", "202", 3, 100),
                     trigger("203", "203", 4, 200), trigger("204", "204", 4, 150)});
  }

  // The valid starting point that each test changes for its case. HTTP.Listen is left out because
  // start() fills it in. Mind the double braces around a single entry such as Net: with one pair
  // less, nlohmann::json would read it as an array of two strings.
  json conf() const {
    return json{
        {"ZabbixAPI", {{"Endpoint", zbx.url()}, {"User", "Admin"}, {"Secret", "zabbix"}, {"Timeout", 10}}},
        {"AgentX", {{"Net", "unix"}, {"Address", snmpd_->agentxSocket()}, {"Timeout", 10}}},
        {"HTTP", {{"Net", "tcp4"}}},
        {"MappingTable", {{"RebuildInterval", 3600}, {"ProblemTriggerInterval", 3600}, {"AllowManualRebuild", true}}},
        {"InternalStatus", {{"Enabled", true}, {"ShowConf", true}, {"Endpoint", "/debug/vars"}}},
        {"SNMP",
         {{"BaseOID", kBase},
          {"TrapOID", kTrapOID},
          {"ProblemTrapOID", kProblemTrapOID},
          {"ProblemMinSeverity", 2},
          {"OIDSuffixTrapsEnabled", true},
          {"ProblemTrapsEnabled", true},
          {"TrapTimer", 0}}},
    };
  }

  static SnmpdHarness* snmpd_;
  FakeZabbix zbx;
};
SnmpdHarness* HttpDaemon::snmpd_ = nullptr;

TEST_F(HttpDaemon, TrapReachesTheReceiverWithExactlyItsBindings) {
  DaemonRun d;
  ASSERT_TRUE(d.start(conf())) << d.log();
  // The end of start-up: the HTTP line, then "Ready".
  std::string log = d.log();
  auto http = log.find("HTTP server started on 127.0.0.1:");
  ASSERT_NE(http, std::string::npos) << log;
  EXPECT_LT(http, log.find(" Ready\n"));

  auto r = curl(d.url("/trap?triggerid=7"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(waitTraps(*snmpd_, "." + kBase + ".2.7 = INTEGER: 7", 1)) << snmpd_->trapLog();
  ASSERT_TRUE(waitTraps(*snmpd_, "." + kProblemTrapOID + ".2.7 = INTEGER: 7", 1)) << snmpd_->trapLog();
  EXPECT_TRUE(d.waitForLog("Trap handled [f:127.0.0.1,t:7]", 2)) << d.log();

  auto strip = [](std::vector<std::string> binds) {
    // The uptime's value moves; its type and place do not.
    if (!binds.empty() && binds[0].rfind(".1.3.6.1.2.1.1.3.0 = Timeticks: (", 0) == 0) binds[0] = "uptime";
    // So does the sequence number, checked below.
    if (!binds.empty() && binds.back().rfind(".1.3.6.1.4.1.3043.8.3.4.0 = Gauge32: ", 0) == 0) binds.back() = "sequence";
    return binds;
  };
  const std::string b = "." + kBase + ".";
  auto base = trapsWith(*snmpd_, b + "2.7 = INTEGER: 7");
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(strip(base[0]), (std::vector<std::string>{
                                "uptime",
                                ".1.3.6.1.6.3.1.1.4.1.0 = OID: ." + kTrapOID,
                                b + "1.7 = INTEGER: 7",
                                b + "2.7 = INTEGER: 7",
                                b + "3.7 = STRING: \"last(/h/item)>1\"",
                                b + "4.7 = STRING: \"Trigger 7\"",
                                b + "5.7 = INTEGER: 4",
                                b + "6.7 = INTEGER: 0",
                                b + "7.7 = INTEGER: 1",
                                b + "8.7 = INTEGER: 1",
                                b + "9.7 = INTEGER: 1700000000",
                                b + "10.7 = STRING: \"db01,web01\"",
                                "sequence",
                            }));
  const std::string p = "." + kProblemTrapOID + ".";
  auto problem = trapsWith(*snmpd_, p + "2.7 = INTEGER: 7");
  ASSERT_EQ(problem.size(), 1u);
  EXPECT_EQ(strip(problem[0]), (std::vector<std::string>{
                                   "uptime",
                                   ".1.3.6.1.6.3.1.1.4.1.0 = OID: ." + kTrapOID,
                                   p + "2.7 = INTEGER: 7",
                                   p + "4.7 = STRING: \"Trigger 7\"",
                                   p + "5.7 = INTEGER: 4",
                                   p + "8.7 = INTEGER: 1",
                                   p + "9.7 = INTEGER: 1700000000",
                                   p + "10.7 = STRING: \"db01,web01\"",
                                   "sequence",
                               }));
  // Numbered 1 and 2, in whichever order the two went out.
  std::set<std::string> numbers = {base[0].back(), problem[0].back()};
  EXPECT_EQ(numbers, (std::set<std::string>{".1.3.6.1.4.1.3043.8.3.4.0 = Gauge32: 1",
                                            ".1.3.6.1.4.1.3043.8.3.4.0 = Gauge32: 2"}));
}

TEST_F(HttpDaemon, TrapAnswersFormBodyAndClientAddress) {
  DaemonRun d;
  ASSERT_TRUE(d.start(conf())) << d.log();
  // No trigger 404 was given to the fake Zabbix, so this is the answer for an unknown id and not
  // for an unknown path.
  EXPECT_EQ(curl(d.url("/trap?triggerid=404")).status, 404);
  EXPECT_TRUE(d.waitForLog("Error while handling base trap [f:127.0.0.1,t:404]: trigger '404' not found"));
  // "%zz" is no valid percent escape. The request fails before there is an id, so the log line
  // names the client but no trigger.
  EXPECT_EQ(curl(d.url("/trap?triggerid=%zz")).status, 400);
  EXPECT_TRUE(d.waitForLog("Error while handling trap [f:127.0.0.1]: \"invalid URL escape \"%zz\"\""));
  // Trigger 8 is below the problem severity: only the OID-suffix trap.
  EXPECT_EQ(curl(d.url("/trap?triggerid=8")).status, 200);
  // Priority 1 against a minimum of 2. The refusal of one kind does not spoil the answer, which
  // stays 200 because the other trap went out.
  EXPECT_TRUE(d.waitForLog("Error while handling problem trap [f:127.0.0.1,t:8]: trigger does not pass the severity filter"));
  // A form body, any method with it; the body's id wins over the query's.
  EXPECT_EQ(curl(d.url("/trap?triggerid=404"), {"-d", "triggerid=101"}).status, 200);
  ASSERT_TRUE(waitTraps(*snmpd_, "." + kBase + ".2.101 = INTEGER: 101", 1)) << snmpd_->trapLog();
  // The forwarding headers change only the address that is logged.
  EXPECT_EQ(curl(d.url("/trap?triggerid=102"), {"-H", "X-Forwarded-For: 10.0.0.1, 203.0.113.9"}).status, 200);
  EXPECT_TRUE(d.waitForLog("Trap handled [f:203.0.113.9,t:102]", 2)) << d.log();
  EXPECT_EQ(curl(d.url("/trap?triggerid=103"), {"-H", "X-Real-Ip: 198.51.100.7"}).status, 200);
  EXPECT_TRUE(d.waitForLog("Trap handled [f:198.51.100.7,t:103]", 2)) << d.log();
  EXPECT_TRUE(waitTraps(*snmpd_, "." + kBase + ".2.103 = INTEGER: 103", 1)) << snmpd_->trapLog();
}

// ---- access control: HTTP.AllowFrom and HTTP.Token ----

// What a refusal carries besides its status.
struct Refusal {
  // Stays 0 if curl printed nothing that could be parsed.
  int status = 0;
  std::string wwwAuthenticate;
  std::string body;
};

// Like curl(), but also fetches the WWW-Authenticate header, which needs a curl that knows
// %header{...}. The output is taken apart from its end, since the body may hold newlines: the last
// line is the code, the one before it the header. A refusal without the header gives "403
// forbidden\n\n\n403", hence an empty header line and the body "403 forbidden\n".
Refusal request(const DaemonRun& d, const std::string& path, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-w", "\n%header{www-authenticate}\n%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(d.url(path));
  std::string out = RunProcess(argv).out;
  Refusal r;
  auto last = out.rfind('\n');
  if (last == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + last + 1);
  auto before = out.rfind('\n', last - 1);
  if (before == std::string::npos) return r;
  r.wwwAuthenticate = out.substr(before + 1, last - before - 1);
  r.body = out.substr(0, before);
  return r;
}

// The whole sentence is matched, so a change of the daemon's wording or of its 60 s has to be made
// here too.
const char kRefusedAddress[] =
    "HTTP requests from 127.0.0.1 refused (403, the address is not in HTTP.AllowFrom); the next are not logged until "
    "it sends none for 60 s";

TEST_F(HttpDaemon, AllowFromRefusesOtherAddressesWithOneLine) {
  json c = conf();
  c["HTTP"]["AllowFrom"] = json::array({"192.0.2.0/24", "2001:db8::/32"});
  // A token is set as well, to show which check comes first: a listed address is needed before the
  // token matters, so the answer is 403 and not 401.
  c["HTTP"]["Token"] = "s3cr3t-T0k";
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  // Every path is refused, the unknown one too, whatever the token says and
  // whatever the forwarding headers claim: only the TCP peer counts.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tries = {
      {"/trap?triggerid=7", {}},
      {"/trap?triggerid=7", {"-H", "Authorization: Bearer s3cr3t-T0k"}},
      {"/trap?triggerid=7", {"-H", "X-Forwarded-For: 192.0.2.5", "-H", "Authorization: Bearer s3cr3t-T0k"}},
      {"/trap?triggerid=7", {"-H", "X-Real-Ip: 192.0.2.5"}},
      {"/trap", {"-d", "triggerid=7"}},
      {"/debug/vars", {}},
      {"/metrics", {}},
      {"/debug/maptable", {}},
      {"/nowhere", {}},
  };
  // Three rounds over nine requests: a repeat must get the same answer but no further log line.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [path, options] : tries) {
      Refusal r = request(d, path, options);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, "403 forbidden\n") << path;
      // A 403 must not ask for credentials, as no token would help this client.
      EXPECT_EQ(r.wwwAuthenticate, "") << path;
    }
  }
  // 27 refusals, one line; no trap was prepared.
  ASSERT_TRUE(d.waitForLog(kRefusedAddress)) << d.log();
  // The word occurs once in the expected line, so a count of 1 means one line for the 27 requests.
  // The wait before it makes sure that the line has been written when the count is taken.
  EXPECT_EQ(d.count("refused"), 1u) << d.log();
  EXPECT_EQ(d.count("Trap handled"), 0u) << d.log();
  EXPECT_EQ(d.count("s3cr3t-T0k"), 0u) << d.log();
}

TEST_F(HttpDaemon, AllowFromLetsListedAddressesIn) {
  json c = conf();
  c["HTTP"]["AllowFrom"] = "192.0.2.0/24, 127.0.0.0/8";  // one text, as the environment gives it
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  // Trigger 104 is used by this test alone, so the notification awaited next cannot come from
  // another one.
  EXPECT_EQ(curl(d.url("/trap?triggerid=104")).status, 200);
  EXPECT_TRUE(waitTraps(*snmpd_, "." + kBase + ".2.104 = INTEGER: 104", 1)) << snmpd_->trapLog();
  EXPECT_EQ(curl(d.url("/debug/vars")).status, 200);
  EXPECT_EQ(curl(d.url("/metrics")).status, 200);
  EXPECT_EQ(curl(d.url("/debug/maptable")).status, 200);
  // An unknown path gives 404 here but 403 to an address that is not listed, so the address check
  // comes before the routing.
  EXPECT_EQ(curl(d.url("/nowhere")).status, 404);
  EXPECT_EQ(d.count("refused"), 0u) << d.log();
  // No warning either: the listener is on the loopback.
  EXPECT_EQ(d.count("beyond the loopback"), 0u) << d.log();
}

TEST_F(HttpDaemon, TokenIsRequiredOnEveryEndpoint) {
  // The part "s3cr3t" is what the leak checks below search for. It also occurs in most of the
  // wrong tokens, so a refused token that was logged would be found as well.
  const std::string token = "s3cr3t-T0k.v1~";
  json c = conf();
  c["HTTP"]["Token"] = token;
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int want;
    const char* wwwAuthenticate;
  };
  // Two forms of the challenge: a request without a usable bearer token is just asked for one,
  // while a token that was given but does not match also gets the error "invalid_token".
  const char* kAskFor = R"(Bearer realm="relvane")";
  const char* kWrong = R"(Bearer realm="relvane", error="invalid_token")";
  // In curl's syntax "Authorization;" with a semicolon sends the header with an empty value; with
  // a colon and nothing after it curl would leave the header out. The scheme is matched without
  // regard to letter case, the token exactly.
  const Case cases[] = {
      {"no header", {}, 401, kAskFor},
      {"empty header", {"-H", "Authorization;"}, 401, kAskFor},
      {"another scheme", {"-H", "Authorization: Basic " + token}, 401, kAskFor},
      {"scheme without token", {"-H", "Authorization: Bearer"}, 401, kAskFor},
      {"token without scheme", {"-H", "Authorization: " + token}, 401, kAskFor},
      {"wrong token", {"-H", "Authorization: Bearer s3cr3t-T0k.v2~"}, 401, kWrong},
      {"token in another letter case", {"-H", "Authorization: Bearer S3CR3T-T0K.V1~"}, 401, kWrong},
      {"the token and more", {"-H", "Authorization: Bearer " + token + "x"}, 401, kWrong},
      {"a prefix of the token", {"-H", "Authorization: Bearer s3cr3t"}, 401, kWrong},
      {"right", {"-H", "Authorization: Bearer " + token}, 200, ""},
      {"scheme in capitals", {"-H", "Authorization: BEARER " + token}, 200, ""},
      {"scheme in small letters", {"-H", "Authorization: bearer " + token}, 200, ""},
      {"blanks around and between", {"-H", "Authorization:    Bearer     " + token + "   "}, 200, ""},
      {"a tab between", {"-H", "Authorization: Bearer\t" + token}, 200, ""},
      {"header name in small letters", {"-H", "authorization: bearer " + token}, 200, ""},
  };
  // The element type is spelled out because the list holds plain C strings, and the trace text
  // below needs a std::string to append to.
  for (const std::string path : {"/trap?triggerid=8", "/debug/vars", "/metrics", "/debug/maptable"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(path + " " + k.name);
      Refusal r = request(d, path, k.options);
      EXPECT_EQ(r.status, k.want);
      EXPECT_EQ(r.wwwAuthenticate, k.wwwAuthenticate);
      // The body is compared for refusals alone; a 200 has a different body on each of the four
      // paths.
      if (k.want == 401) {
        EXPECT_EQ(r.body, "401 unauthorized\n");
      }
    }
  }
  // Refusals logged once per kind, for dozens of requests; the token is
  // nowhere: not in the log, the status page or the metrics.
  EXPECT_TRUE(d.waitForLog("HTTP requests from 127.0.0.1 refused (401, no \"Authorization: Bearer\" token)"));
  EXPECT_TRUE(d.waitForLog("HTTP requests from 127.0.0.1 refused (401, wrong bearer token)"));
  // Over the four paths 20 requests lack a usable token and 16 carry a wrong one. These 36
  // refusals leave two lines, one for each kind.
  EXPECT_EQ(d.count("refused"), 2u) << d.log();
  EXPECT_EQ(d.count("s3cr3t"), 0u) << d.log();
  for (const char* path : {"/debug/vars", "/metrics"}) {
    // The pages themselves need the token. The status page shows the configuration here (ShowConf
    // is on), which makes it the likeliest place for the token to turn up.
    Http page = curl(d.url(path), {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body.find("s3cr3t"), std::string::npos) << path << "\n" << page.body;
  }
  // A right token reaches the trap endpoint for real.
  EXPECT_EQ(curl(d.url("/trap?triggerid=201"), {"-H", "Authorization: Bearer " + token}).status, 200);
  EXPECT_TRUE(waitTraps(*snmpd_, "." + kBase + ".2.201 = INTEGER: 201", 1)) << snmpd_->trapLog();
}

TEST_F(HttpDaemon, TokenFromAFile) {
  TempDir dir;
  // The newline at the end matters: the requests below send the token without it and expect 200,
  // so it must not become part of the token.
  auto file = dir.write("http-token", "f1le-T0k\n");
  json c = conf();
  c["HTTP"]["TokenFile"] = file.string();
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  // Shows that a token from a file guards the endpoints just as one given in the configuration
  // does.
  EXPECT_EQ(curl(d.url("/debug/maptable")).status, 401);
  EXPECT_EQ(curl(d.url("/debug/maptable"), {"-H", "Authorization: Bearer f1le-T0k"}).status, 200);
  auto page = curl(d.url("/debug/vars"), {"-H", "Authorization: Bearer f1le-T0k"});
  EXPECT_NE(page.body.find(file.string()), std::string::npos) << page.body;  // the path, not the token
  EXPECT_EQ(page.body.find("f1le-T0k"), std::string::npos) << page.body;
  EXPECT_EQ(d.count("f1le-T0k"), 0u) << d.log();
}

TEST_F(HttpDaemon, UnguardedListenerBeyondTheLoopbackWarnsOnce) {
  const std::string warning = "beyond the loopback with neither HTTP.AllowFrom nor HTTP.Token set";
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"all addresses, unguarded", [](json&) {}, 1},
      {"all addresses, AllowFrom", [](json& c) { c["HTTP"]["AllowFrom"] = json::array({"127.0.0.1"}); }, 0},
      {"all addresses, Token", [](json& c) { c["HTTP"]["Token"] = "t0k"; }, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json c = conf();
    c["HTTP"]["Listen"] = "0.0.0.0:{port}";
    // Applied after Listen is set and on a fresh configuration, so each case differs from the
    // unguarded one by a single key.
    k.change(c);
    DaemonRun d;
    ASSERT_TRUE(d.start(c)) << d.log();
    EXPECT_EQ(d.count(warning), k.warnings) << d.log();
    // Logged at start, before "Ready".
    if (k.warnings) {
      EXPECT_LT(d.log().find(warning), d.log().find(" Ready\n"));
    }
  }
}

TEST_F(HttpDaemon, TimedModeSendsFirstAtOnceThenTheChosenOne) {
  json c = conf();
  // Any value other than the 0 of conf() brings the queue into play. The burst below has to fit
  // into one such window.
  c["SNMP"]["TrapTimer"] = 500;
  // With the problem traps off each request stands for one log line and one notification, which
  // keeps the counts below simple.
  c["SNMP"]["ProblemTrapsEnabled"] = false;
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  EXPECT_EQ(curl(d.url("/trap?triggerid=201")).status, 200);
  ASSERT_TRUE(d.waitForLog("Trap handled and added queue [f:127.0.0.1,t:201]", 1, 5s)) << d.log();
  // A burst inside the window: (3,100), (4,200), (4,150), one curl call.
  auto burst = RunProcess({"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w",
                           "%{http_code} ", d.url("/trap?triggerid=202"), d.url("/trap?triggerid=203"),
                           d.url("/trap?triggerid=204")});
  EXPECT_EQ(burst.out, "200 200 200 ");
  // The text ends in "t:20" and so matches triggers 201 to 204: the first request and the three of
  // the burst make 4.
  EXPECT_TRUE(d.waitForLog("Trap handled and added queue [f:127.0.0.1,t:20", 4)) << d.log();
  // The highest priority wins, then the latest lastchange: 203 with (4,200) beats 204 with (4,150)
  // and 202 with (3,100). As it was the middle request of the burst, sending simply the first or
  // the last one would not pass.
  ASSERT_TRUE(waitTraps(*snmpd_, "." + kBase + ".2.203 = INTEGER: 203", 1)) << snmpd_->trapLog();
  // Two more windows pass: nothing else leaves.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(trapsWith(*snmpd_, "." + kBase + ".2.202 = INTEGER: 202").empty());
  EXPECT_TRUE(trapsWith(*snmpd_, "." + kBase + ".2.204 = INTEGER: 204").empty());
  EXPECT_EQ(trapsWith(*snmpd_, "." + kBase + ".2.203 = INTEGER: 203").size(), 1u);
  std::string log = snmpd_->trapLog();
  EXPECT_LT(log.find("." + kBase + ".2.201 = INTEGER: 201"), log.find("." + kBase + ".2.203 = INTEGER: 203"));
}

// The sequence number a notification carries, or -1.
long long sequenceOf(const std::vector<std::string>& binds) {
  const std::string prefix = ".1.3.6.1.4.1.3043.8.3.4.0 = Gauge32: ";
  for (const auto& b : binds)
    if (b.rfind(prefix, 0) == 0) return std::atoll(b.c_str() + prefix.size());
  return -1;
}

// The value snmpget gives for one OID ("" when none).
std::string snmpValue(const SnmpdHarness& snmpd, const std::string& oid) {
  auto r = snmpd.Get({oid});
  auto eq = r.out.find(" = ");
  if (eq == std::string::npos) return "";
  std::string v = r.out.substr(eq + 3);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

const std::string kStatus = ".1.3.6.1.4.1.3043.8.4";

// A notification lost between snmpd and the receiver shows as a gap in the
// numbers and is read back from the log table; after a restart the numbers
// go on and the log is still there.
TEST_F(HttpDaemon, ALostNotificationIsFoundByItsGapAndReadBackAcrossARestart) {
  json c = conf();
  c["SNMP"]["OIDSuffixTrapsEnabled"] = false;  // one notification per request
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  const std::string seen = "." + kProblemTrapOID + ".2.7 = INTEGER: 7";
  ASSERT_EQ(curl(d.url("/trap?triggerid=7")).status, 200);
  ASSERT_TRUE(waitTraps(*snmpd_, seen, 1)) << snmpd_->trapLog();

  snmpd_->StopTrapd();
  ASSERT_EQ(curl(d.url("/trap?triggerid=7")).status, 200);  // snmpd took it; the datagram is lost
  std::string err;
  ASSERT_TRUE(snmpd_->StartTrapd(&err)) << err;
  ASSERT_EQ(curl(d.url("/trap?triggerid=7")).status, 200);
  ASSERT_TRUE(waitTraps(*snmpd_, seen, 2)) << snmpd_->trapLog();

  std::vector<long long> got;
  for (const auto& t : trapsWith(*snmpd_, seen)) got.push_back(sequenceOf(t));
  EXPECT_EQ(got, (std::vector<long long>{1, 3}));
  // The gap, 2, from the log: the trigger, the trap OID, taken by snmpd.
  const std::string row = kStatus + ".10.1.";
  EXPECT_EQ(snmpValue(*snmpd_, row + "4.2"), "STRING: \"7\"");
  EXPECT_EQ(snmpValue(*snmpd_, row + "3.2"), "OID: ." + kTrapOID);
  EXPECT_EQ(snmpValue(*snmpd_, row + "6.2"), "INTEGER: 1");
  EXPECT_EQ(snmpValue(*snmpd_, row + "8.2"), "INTEGER: 1");
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".7.0"), "Gauge32: 3");

  d.signal(SIGTERM);
  EXPECT_NE(d.waitExit(), -2);
  ASSERT_TRUE(d.start(c)) << d.log();
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".7.0"), "Gauge32: 3");
  EXPECT_EQ(snmpValue(*snmpd_, row + "4.2"), "STRING: \"7\"");
  ASSERT_EQ(curl(d.url("/trap?triggerid=7")).status, 200);
  ASSERT_TRUE(waitTraps(*snmpd_, seen, 3)) << snmpd_->trapLog();
  EXPECT_EQ(sequenceOf(trapsWith(*snmpd_, seen).back()), 4);
  auto walk = snmpd_->Walk(kStatus + ".10.1.4");
  EXPECT_EQ(walk.out, kStatus + ".10.1.4.1 = STRING: \"7\"\n" + kStatus + ".10.1.4.2 = STRING: \"7\"\n" + kStatus +
                          ".10.1.4.3 = STRING: \"7\"\n" + kStatus + ".10.1.4.4 = STRING: \"7\"\n")
      << walk.err;
}

// Heartbeats at the interval, numbered like the rest; whether Zabbix
// answers, in the status subtree and in the heartbeat, follows its calls.
TEST_F(HttpDaemon, HeartbeatsAndZabbixReachable) {
  json c = conf();
  c["SNMP"]["HeartbeatInterval"] = 1;
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  const std::string beat = ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.3043.8.0.3";
  ASSERT_TRUE(waitTraps(*snmpd_, beat, 2, 10s)) << snmpd_->trapLog();
  auto beats = trapsWith(*snmpd_, beat);
  EXPECT_EQ(sequenceOf(beats[1]), sequenceOf(beats[0]) + 1);
  EXPECT_NE(std::find(beats[0].begin(), beats[0].end(), ".1.3.6.1.4.1.3043.8.3.11.0 = INTEGER: 1"), beats[0].end());
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".1.0"), "INTEGER: 1");

  // Zabbix's frontend down (502): the next call fails.
  zbx.failNext("trigger.get", testsupport::FakeFault::Raw(502, "text/html", "<h1>Bad Gateway</h1>"), 1000);
  EXPECT_EQ(curl(d.url("/trap?triggerid=7")).status, 503);
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".1.0"), "INTEGER: 2");
  const std::string down = ".1.3.6.1.4.1.3043.8.3.11.0 = INTEGER: 2";
  ASSERT_TRUE(waitTraps(*snmpd_, down, 1, 10s)) << snmpd_->trapLog();

  zbx.clearFaults();
  EXPECT_EQ(curl(d.url("/trap?triggerid=7")).status, 200);
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".1.0"), "INTEGER: 1");
  EXPECT_NE(snmpValue(*snmpd_, kStatus + ".2.0"), "Gauge32: 0");
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".4.0"), "Gauge32: 10");
}

// Zabbix's frontend stopped (connection refused, not an error answer):
// unreachable in the status subtree and the heartbeat, reachable again once
// a frontend listens on the same port (a new one: the daemon logs in anew).
TEST_F(HttpDaemon, ZabbixStoppedIsUnreachableAndReachableWhenItIsBack) {
  std::vector<FakeTrigger> triggers = {trigger("7", "7", 4, 1700000000)};
  auto own = std::make_unique<FakeZabbix>();
  own->setTriggers(triggers);
  const int port = own->port();
  json c = conf();
  c["ZabbixAPI"]["Endpoint"] = own->url();
  c["SNMP"]["HeartbeatInterval"] = 1;
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".1.0"), "INTEGER: 1");

  own.reset();
  EXPECT_EQ(curl(d.url("/trap?triggerid=7")).status, 503);
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".1.0"), "INTEGER: 2");
  const std::string down = ".1.3.6.1.4.1.3043.8.3.11.0 = INTEGER: 2";
  ASSERT_TRUE(waitTraps(*snmpd_, down, 1, 10s)) << snmpd_->trapLog();

  FakeZabbix::Options again;
  again.port = port;
  own = std::make_unique<FakeZabbix>(again);
  own->setTriggers(triggers);
  EXPECT_EQ(curl(d.url("/trap?triggerid=7")).status, 200) << d.log();
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".1.0"), "INTEGER: 1");
  const std::string up = ".1.3.6.1.4.1.3043.8.3.11.0 = INTEGER: 1";
  const std::size_t ups = trapsWith(*snmpd_, up).size();
  ASSERT_TRUE(waitTraps(*snmpd_, up, ups + 1, 10s)) << snmpd_->trapLog();
}

// The problem table's event columns through snmpd, from the fake's
// problem.get: a walk of the open problems gives each one's event id (the
// clear key), start, event severity and acknowledgement.
TEST_F(HttpDaemon, ProblemTableCarriesTheOpenProblemsEvents) {
  json c = conf();
  const std::string problemBase = "1.3.6.1.4.1.3043.7.57";
  c["SNMP"]["ProblemBaseOID"] = problemBase;
  c["SNMP"]["ProblemMinSeverity"] = 4;  // triggers 7, 103, 104, 203 and 204
  testsupport::FakeEvent open7{"12345678901", "7", 1700000000, 1, 5, true, "0"};
  testsupport::FakeEvent closed103{"500", "103", 1600000000, 1, 4, false, "501"};
  testsupport::FakeEvent open104{"600", "104", 1650000000, 1, 3, false, "0"};
  zbx.setEvents({open7, closed103, open104});
  DaemonRun d;
  ASSERT_TRUE(d.start(c)) << d.log();
  std::string col = "." + problemBase + ".";
  EXPECT_EQ(snmpd_->Walk(problemBase + ".13").out,
            col + "13.7 = STRING: \"12345678901\"\n" + col + "13.104 = STRING: \"600\"\n");
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".14.7"), "Gauge32: 1700000000");
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".15.7"), "INTEGER: 5");
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".15.104"), "INTEGER: 3");
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".16.7"), "INTEGER: 1");
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".16.104"), "INTEGER: 2");
  // 103 is in problem by its trigger, but its problem closed: no event.
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".5.103"), "INTEGER: 4");
  EXPECT_EQ(snmpValue(*snmpd_, problemBase + ".13.103"), "No Such Object available on this agent at this OID");
  EXPECT_EQ(snmpValue(*snmpd_, kStatus + ".5.0"), "Gauge32: 5");
  EXPECT_NE(snmpValue(*snmpd_, kStatus + ".6.0"), "Gauge32: 0");
}

// The status page's entries, one per line: name -> raw JSON value.
std::vector<std::pair<std::string, std::string>> entries(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // Relies on the page having one entry on each line between two lines with a brace; a value
    // that held a line break would be cut here.
    if (line == "{" || line == "}") continue;
    if (!line.empty() && line.back() == ',') line.pop_back();
    // The first quote, colon and blank end the name, so the same characters inside a value do no
    // harm. In the line "Uptime": 12 the separator is at 7, the name is the 6 characters from 1
    // on, and the value starts at 10.
    auto sep = line.find("\": ");
    if (line.empty() || line[0] != '"' || sep == std::string::npos) {
      // A line of another form is kept under the name "?" so that a comparison of the names fails,
      // instead of the line vanishing unnoticed.
      out.emplace_back("?", line);
      continue;
    }
    out.emplace_back(line.substr(1, sep - 1), line.substr(sep + 3));
  }
  return out;
}

// Keeps the order of the page, so comparing the result checks the sorting of the entries too.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& e) {
  std::vector<std::string> out;
  for (auto& [n, v] : e) out.push_back(n);
  return out;
}

std::string valueOf(const std::vector<std::pair<std::string, std::string>>& e, const std::string& name) {
  for (auto& [n, v] : e)
    if (n == name) return v;
  // A missing entry gives an empty text. It cannot be mistaken for an empty JSON string, whose raw
  // form is two quotes.
  return "";
}

TEST_F(HttpDaemon, RoutesStatusPageAndMapDumpBeforeAndAfterABuild) {
  // The first build fails: the table is still the empty one.
  zbx.failNext("trigger.get", testsupport::FakeFault::Error(-32500, "Application error.", "down"));
  DaemonRun d;
  ASSERT_TRUE(d.start(conf())) << d.log();

  auto missing = curl(d.url("/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(curl(d.url("/debug/maptable/")).status, 404);
  EXPECT_EQ(curl(d.url("/trap/")).status, 404);

  auto dump = curl(d.url("/debug/maptable"));
  EXPECT_EQ(dump.status, 200);
  EXPECT_EQ(dump.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(dump.body, R"({"BuildTime":"0001-01-01T00:00:00Z","Data":null,"Elements":0})");

  auto page = curl(d.url("/debug/vars"), {"-X", "POST"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "application/json; charset=utf-8");
  ASSERT_EQ(page.body.substr(0, 2), "{\n");
  ASSERT_EQ(page.body.substr(page.body.size() - 3), "\n}\n");
  auto e = entries(page.body);
  EXPECT_EQ(names(e), (std::vector<std::string>{"BuildTime", "Cache", "Configuration", "MappingTable", "Tasks",
                                                "Uptime", "Version", "cmdline", "memstats"}))
      << page.body;
  EXPECT_EQ(valueOf(e, "Version"), "\"1.9\"");
  EXPECT_TRUE(std::regex_match(valueOf(e, "BuildTime"), std::regex(R"("\d+")")));
  EXPECT_TRUE(std::regex_match(valueOf(e, "Tasks"), std::regex(R"([1-9]\d*)")));
  EXPECT_TRUE(std::regex_match(valueOf(e, "Uptime"), std::regex(R"([1-9]\d*)")));
  EXPECT_EQ(valueOf(e, "Cache"), R"({"HitRatio":"0.00","Hits":0,"Length":0,"Misses":0})");
  EXPECT_EQ(valueOf(e, "MappingTable"), R"({"BuildTime":"-62135596800","Elements":0})");
  std::string confValue = valueOf(e, "Configuration");
  EXPECT_NE(confValue.find("\"Endpoint\":\"/debug/vars\""), std::string::npos) << confValue;
  EXPECT_EQ(confValue.find("Secret"), std::string::npos) << confValue;
  EXPECT_EQ(confValue.find("\"User\""), std::string::npos) << confValue;
  EXPECT_EQ(confValue.find("zabbix\""), std::string::npos) << confValue;
  EXPECT_EQ(valueOf(e, "cmdline").substr(0, 2), "[\"");
  EXPECT_NE(valueOf(e, "memstats").find("\"RSS\":"), std::string::npos);
  for (auto& [n, v] : e) EXPECT_EQ(v.find("\n"), std::string::npos) << n;
  auto up1 = std::stoll(valueOf(e, "Uptime"));
  std::this_thread::sleep_for(1s);
  auto up2 = std::stoll(valueOf(entries(curl(d.url("/debug/vars")).body), "Uptime"));
  EXPECT_GE(up2 - up1, 900'000'000);
  EXPECT_LT(up2 - up1, 30'000'000'000);

  // A manual rebuild fills the table.
  d.signal(SIGUSR2);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         curl(d.url("/debug/maptable")).body.find("\"Elements\":10") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  dump = curl(d.url("/debug/maptable"));
  EXPECT_EQ(dump.contentType, "application/json; charset=utf-8");
  auto doc = json::parse(dump.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << dump.body;
  EXPECT_EQ(doc["Elements"], 10);
  EXPECT_EQ(doc["Data"]["default"][kBase + ".X.7"]["TriggerID"], "7") << dump.body;
  EXPECT_NE(doc["BuildTime"], "0001-01-01T00:00:00Z");
  const std::string mtText = valueOf(entries(curl(d.url("/debug/vars")).body), "MappingTable");
  auto mt = json::parse(mtText, nullptr, false);
  EXPECT_EQ(mt["Elements"], 10);
  EXPECT_NE(mt["BuildTime"], "-62135596800");
  // Byte for byte but the seconds: the build time a quoted integer, no spaces.
  EXPECT_TRUE(std::regex_match(mtText, std::regex(R"(\{"BuildTime":"[1-9]\d*","Elements":10\})"))) << mtText;
}

TEST_F(HttpDaemon, StatusPageSwitches) {
  {
    // Disabled: its path and /metrics are 404, /trap and /debug/maptable
    // serve; both trap kinds off gives 400.
    json c = conf();
    c["InternalStatus"]["Enabled"] = false;
    c["SNMP"]["OIDSuffixTrapsEnabled"] = false;
    c["SNMP"]["ProblemTrapsEnabled"] = false;
    DaemonRun d;
    ASSERT_TRUE(d.start(c)) << d.log();
    auto page = curl(d.url("/debug/vars"));
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body, "404 page not found\n");
    EXPECT_EQ(curl(d.url("/metrics")).status, 404);
    // Trigger 7 exists, so the 400 comes from both kinds being switched off and not from the id.
    EXPECT_EQ(curl(d.url("/trap?triggerid=7")).status, 400);
    EXPECT_TRUE(d.waitForLog("Error while handling trap: \"trap generation disabled\""));
    EXPECT_EQ(curl(d.url("/debug/maptable")).status, 200);
    EXPECT_EQ(curl(d.url("/")).status, 404) << "the page for people follows the switch";
  }
  {
    // ShowConf off, another path.
    json c = conf();
    c["InternalStatus"]["ShowConf"] = false;
    c["InternalStatus"]["Endpoint"] = "/status";
    DaemonRun d;
    ASSERT_TRUE(d.start(c)) << d.log();
    // The endpoint moves, it is not added: the default path is gone once another one is
    // configured.
    EXPECT_EQ(curl(d.url("/debug/vars")).status, 404);
    auto page = curl(d.url("/status"));
    EXPECT_EQ(page.status, 200);
    // The same list as in the full page, but without "Configuration".
    EXPECT_EQ(names(entries(page.body)), (std::vector<std::string>{"BuildTime", "Cache", "MappingTable", "Tasks",
                                                                   "Uptime", "Version", "cmdline", "memstats"}))
        << page.body;
    auto html = curl(d.url("/?q=web"));
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.contentType, "text/html; charset=utf-8");
    EXPECT_NE(html.body.find("id=\"health\""), std::string::npos);
  }
}

TEST_F(HttpDaemon, StartFailures) {
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    std::string logged;
  };
  // The port is bound again here and kept listening until the loop is over, so the daemon of the
  // last case meets an address in use.
  int taken = freeTCPPort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(taken));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken);
  // Each case breaks one setting of a valid configuration and names a part of the log that has to
  // point to it. The endpoint must start with a slash and must not be a path that the daemon
  // serves itself.
  const std::vector<Case> cases = {
      {"endpoint without slash", [](json& c) { c["InternalStatus"]["Endpoint"] = "status"; }, "InternalStatus.Endpoint"},
      {"empty endpoint", [](json& c) { c["InternalStatus"]["Endpoint"] = ""; }, "InternalStatus.Endpoint"},
      {"endpoint taken", [](json& c) { c["InternalStatus"]["Endpoint"] = "/trap"; }, "InternalStatus.Endpoint"},
      {"endpoint taken", [](json& c) { c["InternalStatus"]["Endpoint"] = "/debug/maptable"; },
       "InternalStatus.Endpoint"},
      {"endpoint taken by the page", [](json& c) { c["InternalStatus"]["Endpoint"] = "/"; },
       "InternalStatus.Endpoint"},
      {"invalid TrapOID", [](json& c) { c["SNMP"]["TrapOID"] = "1.3.x"; }, "Invalid TrapOID: 1.3.x"},
      {"listen address in use", [&](json& c) { c["HTTP"]["Listen"] = takenAddr; },
       "[{listen tcp4 " + takenAddr + ": bind: address already in use}]"},
  };
  for (const auto& c : cases) {
    // The this-> is needed: the new local variable hides the fixture's method of the same name
    // even within its own initialiser.
    json conf = this->conf();
    c.change(conf);
    DaemonRun d;
    // start() returns false on the exit it has seen and has stored the status by then, so
    // waitExit() answers at once. A daemon that hung would make it return -2 and not 1.
    EXPECT_FALSE(d.start(conf)) << c.what;
    EXPECT_EQ(d.waitExit(), 1) << c.what;
    std::string log = d.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("Ready"), std::string::npos) << c.what << "\n" << log;
  }
  ::close(fd);
}

// ---- load, run by bench/http_load.sh (disabled in the test suite).

long long statusNumber(const DaemonRun& d, const std::string& name, const std::string& member = "") {
  // Each call is an HTTP request of its own and thus part of the load that "Tasks" reports.
  auto v = valueOf(entries(curl(d.url("/debug/vars")).body), name);
  if (member.empty()) return std::atoll(v.c_str());
  auto doc = json::parse(v, nullptr, false);
  // -1 tells that the entry was missing or not JSON.
  return doc.is_discarded() ? -1 : doc[member].get<long long>();
}

// Datagrams the kernel dropped for full receive buffers (all UDP sockets).
long long udpReceiveBufferErrors() {
  std::istringstream in(readFile("/proc/net/snmp"));
  std::string names, values;
  // The kernel writes this file in pairs of lines, names first and values second, both with the
  // same prefix. Reading two lines at a time keeps a pair together.
  while (std::getline(in, names) && std::getline(in, values)) {
    // The colon keeps the "UdpLite:" pair from matching.
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    // Both lines are walked in step, so a value is found by its column's name and not by a fixed
    // position. The counter has been running since before the test, so callers use the difference
    // of two readings.
    for (std::string name, value; n >> name && v >> value;)
      if (name == "RcvbufErrors") return std::atoll(value.c_str());
  }
  return 0;
}

TEST_F(HttpDaemon, DISABLED_LoadTrapRequests) {
  const int kTriggers = 50, kRequests = 2000, kConnections = 32;
  std::vector<FakeTrigger> triggers;
  // Priority 4 passes the severity filter, so each request gives two notifications.
  for (int i = 1; i <= kTriggers; ++i) triggers.push_back(trigger(std::to_string(5000 + i), std::to_string(i), 4, i));
  zbx.setTriggers(triggers);
  DaemonRun d;
  ASSERT_TRUE(d.start(conf())) << d.log();
  // The log may hold traps of tests that ran earlier, so the results are counted from here.
  std::size_t trapsBefore = trapsIn(snmpd_->trapLog()).size();
  long long tasksBefore = statusNumber(d, "Tasks"), rssBefore = statusNumber(d, "memstats", "RSS");

  long long dropsBefore = udpReceiveBufferErrors();
  TempDir dir;
  std::string urls;
  // The ids go round: i = 0 asks for 5001, i = 49 for 5050 and i = 50 for 5001 again. The list
  // goes to curl as a configuration file, with an output line for each URL so that nothing but
  // status codes reaches the standard output.
  for (int i = 0; i < kRequests; ++i)
    urls += "url = \"" + d.url("/trap?triggerid=" + std::to_string(5001 + i % kTriggers)) + "\"\noutput = \"/dev/null\"\n";
  auto list = dir.write("urls.txt", urls);
  auto started = std::chrono::steady_clock::now();
  auto run = RunProcess({"curl", "-s", "-Z", "--parallel-max", std::to_string(kConnections), "-w", "%{http_code}\n",
                         "-K", list.string()},
                        {}, 300s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t ok = 0;
  std::istringstream codes(run.out);
  // The comparison adds 1 for a line that is exactly "200" and 0 for any other.
  for (std::string line; std::getline(codes, line);) ok += line == "200";
  EXPECT_EQ(ok, static_cast<std::size_t>(kRequests)) << run.err;

  const std::size_t want = trapsBefore + 2 * kRequests;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  // Datagrams that were dropped will not arrive any more, so they count towards the goal;
  // otherwise one loss would make the loop run to its deadline.
  while (trapsIn(snmpd_->trapLog()).size() + static_cast<std::size_t>(udpReceiveBufferErrors() - dropsBefore) < want &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  std::size_t got = trapsIn(snmpd_->trapLog()).size() - trapsBefore;
  long long drops = udpReceiveBufferErrors() - dropsBefore;
  // Every notification was accepted by the master agent; what snmptrapd
  // misses was dropped by the kernel on the UDP leg from snmpd to it.
  EXPECT_EQ(d.count("Trap handled [f:127.0.0.1,t:"), static_cast<std::size_t>(2 * kRequests));
  // At least, not equal: the drop counter covers other UDP sockets too and may be higher than the
  // loss of this test.
  EXPECT_GE(static_cast<long long>(got) + drops, 2LL * kRequests);
  EXPECT_FALSE(d.exited());

  // Let the finished tasks go, then compare.
  long long tasksAfter = 0;
  deadline = std::chrono::steady_clock::now() + 20s;
  // The 1 allowed over the first reading gives room for a task that happens to be running when the
  // status is read.
  do {
    std::this_thread::sleep_for(500ms);
    tasksAfter = statusNumber(d, "Tasks");
  } while (tasksAfter > tasksBefore + 1 && std::chrono::steady_clock::now() < deadline);
  long long rssAfter = statusNumber(d, "memstats", "RSS");
  EXPECT_LE(tasksAfter, tasksBefore + 1);
  // One line of name=value pairs, so that a script can pick out the figures. RSS is divided by
  // 1024 to give KiB.
  std::printf("LOAD requests=%d connections=%d answered200=%zu seconds=%.2f req/s=%.0f accepted_by_snmpd=%zu "
              "at_snmptrapd=%zu udp_rcvbuf_drops=%lld tasks_before=%lld tasks_after=%lld rss_before_kib=%lld "
              "rss_after_kib=%lld\n",
              kRequests, kConnections, ok, seconds, kRequests / seconds, d.count("Trap handled [f:127.0.0.1,t:"),
              got, drops, tasksBefore, tasksAfter, rssBefore / 1024, rssAfter / 1024);
}

TEST_F(HttpDaemon, DISABLED_WrkMapTable) {
  std::vector<FakeTrigger> triggers;
  // Severities run from 0 to 5 and the 10000 triggers are spread over 100 hosts, 100 on each. The
  // hosts set by trigger() are replaced.
  for (int i = 1; i <= 10000; ++i) {
    auto t = trigger(std::to_string(100000 + i), std::to_string(i), i % 6, i);
    t.hosts = {{std::to_string(20000 + i % 100), "host-" + std::to_string(i % 100)}};
    triggers.push_back(std::move(t));
  }
  zbx.setTriggers(triggers);
  DaemonRun d;
  ASSERT_TRUE(d.start(conf())) << d.log();
  auto dump = curl(d.url("/debug/maptable"));
  // Read once without polling, so it relies on the first build being complete before "Ready". The
  // message is cut to 300 characters because the dump holds 10000 rows.
  ASSERT_NE(dump.body.find("\"Elements\":10000"), std::string::npos) << dump.body.substr(0, 300);
  std::printf("maptable body bytes=%zu\n", dump.body.size());
  // Two threads with 32 connections for 10 seconds; the limit of 60 seconds is there for a wrk
  // that hangs.
  auto wrk = RunProcess({"wrk", "-t2", "-c32", "-d10s", "--latency", d.url("/debug/maptable")}, {}, 60s);
  std::printf("%s\n", wrk.out.c_str());
  EXPECT_EQ(wrk.exitCode, 0) << wrk.err;
  // wrk prints a "Non-2xx" line only if there were such answers, and its exit code does not tell
  // of them.
  EXPECT_EQ(wrk.out.find("Non-2xx"), std::string::npos);
  EXPECT_FALSE(d.exited());
}

}  // namespace
}  // namespace relvane
