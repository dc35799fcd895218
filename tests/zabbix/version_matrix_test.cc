// Every supported Zabbix release, 5.4 to 8.0 and one past the newest known,
// against the fake that enforces each release's rules: the real client logs
// in (or uses an API token), makes each of its queries and reads the
// answers. The fake's rules themselves are checked first, by raw requests,
// so that the client passing means something.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/captured_log.h"
#include "support/fake_zabbix.h"
#include "support/sample_triggers.h"
#include "zabbix/conn.h"

namespace relvane::zabbix {
namespace {

using nlohmann::json;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;
using testsupport::atVersion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks a fake Zabbix server and then the real client against it, release by release. Raw HTTP
// requests with hand-written headers first show that the fake accepts and refuses what each
// version should. The parameterised tests then connect the client by login or by token, run its
// queries on the same three sample triggers, and the login test goes on to inspect the requests
// the fake recorded. Each case builds its own fake, so sessions and recorded requests do not carry
// over. A last test pins down which versions count as newer than the newest known one.
constexpr auto kTimeout = std::chrono::seconds(20);
const std::string kToken = "0b9a8c7d6e5f40312233445566778899aabbccddeeff00112233445566778899";

// Two groups; a tagged problem in "Linux servers", a tagged OK trigger in
// both, an untagged problem of unknown state in "Databases".
void fill(FakeZabbix& fake) {
  fake.setHostGroups({{"2", "Linux servers"}, {"4", "Databases"}});
  FakeTrigger a;
  a.triggerid = "100";
  // The macro is there to be expanded: the client's answer is later expected to read "Disk full on
  // srv-1".
  a.description = "Disk full on {HOST.NAME}";
  a.expression = "last(/srv-1/vfs.fs.size[/,pused])>90";
  a.value = 1;
  a.priority = 4;
  a.lastchange = 1700000100;
  a.tags = {{"OIDSuffix", "1"}, {"scope", "capacity"}};
  a.hosts = {{"10084", "srv-1"}};
  a.groupids = {"2"};
  FakeTrigger b;
  b.triggerid = "101";
  b.description = "Service down";
  b.expression = "last(/db-1/net.tcp.service[pgsql])=0";
  b.priority = 5;
  // Triggers 100 and 101 carry the OIDSuffix tag and 102 has no tags, so a query for that tag must
  // give two.
  b.tags = {{"OIDSuffix", "2"}};
  b.hosts = {{"10090", "db-1"}};
  b.groupids = {"2", "4"};
  FakeTrigger c;
  c.triggerid = "102";
  c.description = "Unsupported item";
  c.expression = "nodata(/db-1/agent.ping,5m)=1";
  c.value = 1;
  c.priority = 2;
  // A problem in this state must still be returned by the problem query, which expects both 100
  // and 102.
  c.state = 1;
  c.hosts = {{"10090", "db-1"}};
  c.groupids = {"4"};
  fake.setTriggers({a, b, c});
}

// One HTTP/1.1 POST with exactly these header lines; the answer's body.
std::string rawPost(int port, const std::vector<std::string>& headers, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "cannot connect to the fake";
    return "";
  }
  std::string req = "POST /api_jsonrpc.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The lines go out as given, with no change of case; the header spelling cases depend on that,
  // and an HTTP library might normalise the names.
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // One send may take only part of the request, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char chunk[4096];
  std::size_t headEnd = std::string::npos, length = 0;
  while (true) {
    // Runs until the end of the head is found, then not again, so the length is worked out once.
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      auto at = in.find("Content-Length: ");
      // If the header is missing, at is npos, the largest value, so the comparison fails and the
      // length is 0.
      length = at < headEnd ? std::stoul(in.substr(at + 16)) : 0;
    }
    // With headEnd at 80 and a length of 50, reading stops at 134 bytes. It does not wait for the
    // server to close the connection, which may be kept open.
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An answer without a complete head becomes an empty string, which does not parse as JSON and so
  // fails the test in call().
  if (headEnd == std::string::npos) return "";
  return in.substr(headEnd + 4, length);
}

// Completes the request with the JSON-RPC members common to all cases and sends it. Parsing runs
// with exceptions off, so a bad body comes back as a discarded value and is reported with its
// text. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
json call(FakeZabbix& fake, const std::vector<std::string>& headers, json request) {
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  std::string body = rawPost(fake.port(), headers, request.dump());
  json answer = json::parse(body, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << body;
  return answer;
}

const std::string kJSONRPC = "Content-Type: application/json-rpc";
// Has to stay below kToken: strings in one source file are initialised in the order they are
// defined.
const std::string kBearer = "Authorization: Bearer " + kToken;

// Carries no credentials itself; the caller supplies them as a header line.
json triggerGet(json params) { return json{{"method", "trigger.get"}, {"params", std::move(params)}}; }

// The rules that tell the releases apart, answered by the fake as each
// release answers them.
TEST(FakeZabbixRules, EachReleaseAnswersByItsRules) {
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> headers;
    json request;
    std::function<void(const json&)> check;
  };
  // Builds a check that demands an exact code and data text. The inner lambda copies both, since
  // it runs long after these parameters are gone.
  auto error = [](std::int64_t code, std::string data) {
    return [code, data](const json& a) {
      ASSERT_TRUE(a.contains("error")) << a.dump();
      EXPECT_EQ(a["error"]["code"], code);
      EXPECT_EQ(a["error"]["data"], data);
    };
  };
  // Unwraps the "result" member for the inner check, and stops with the whole answer printed when
  // the fake sent an error instead.
  auto result = [](std::function<void(const json&)> check) {
    return [check](const json& a) {
      ASSERT_TRUE(a.contains("result")) << a.dump();
      check(a["result"]);
    };
  };
  // Sorted, so the expected lists can be written alphabetically whatever order the members arrive
  // in.
  auto keysOf = [](const json& o) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const json tagged = {{"triggerids", {"100"}}, {"selectTags", "extend"}};
  // Trigger 101 is the one in both groups, so a release that honours the parameter must list two.
  const json oldGroups = {{"triggerids", {"101"}}, {"selectGroups", {"groupid"}}};
  const json newGroups = {{"triggerids", {"101"}}, {"selectHostGroups", {"groupid"}}};
  auto groupsMember = [](const char* member, std::size_t n) {
    return [member, n](const json& r) {
      ASSERT_EQ(r.size(), 1u);
      // Zero means the member must be absent altogether; an empty list would fail. For other
      // counts a missing member is read as an empty array, so it fails on size rather than by an
      // exception.
      if (n == 0) EXPECT_FALSE(r[0].contains(member)) << r[0].dump();
      else EXPECT_EQ(r[0].value(member, json::array()).size(), n) << r[0].dump();
    };
  };
  auto tagKeys = [&](std::vector<std::string> want) {
    return [&keysOf, want](const json& r) {
      ASSERT_EQ(r.size(), 1u);
      // Trigger 100 has exactly two tags, and each of them must have the wanted members, not just
      // the first.
      ASSERT_EQ(r[0]["tags"].size(), 2u);
      for (const auto& tag : r[0]["tags"]) EXPECT_EQ(keysOf(tag), want);
    };
  };
  const std::string unexpectedAuth = "Invalid parameter \"/\": unexpected parameter \"auth\".";
  // Several rows sit on either side of a change: the lower-case header is refused at 7.2.4 and
  // taken at 7.2.5, and tags gain a member between 7.4 and 8.0. When a rule moves, both neighbours
  // need a look.
  const Case cases[] = {
      // 7.2: "auth" in the body is refused; version and login take no header.
      {"7.2 auth member", "7.2.0", {kJSONRPC}, {{"method", "trigger.get"}, {"auth", kToken}, {"params", tagged}},
       error(-32600, unexpectedAuth)},
      {"9.0 auth member", "9.0.0", {kJSONRPC}, {{"method", "trigger.get"}, {"auth", kToken}, {"params", tagged}},
       error(-32600, unexpectedAuth)},
      {"5.4 auth member", "5.4.0", {kJSONRPC}, {{"method", "trigger.get"}, {"auth", kToken}, {"params", tagged}},
       result([](const json& r) { EXPECT_EQ(r.size(), 1u); })},
      {"7.2 version with a header", "7.2.0", {kJSONRPC, kBearer}, {{"method", "apiinfo.version"}, {"params", json::array()}},
       error(-32602, "The \"apiinfo.version\" method must be called without authorization header.")},
      {"8.0 login with a header", "8.0.0", {kJSONRPC, kBearer},
       {{"method", "user.login"}, {"params", {{"username", "Admin"}, {"password", "zabbix"}}}},
       error(-32602, "The \"user.login\" method must be called without authorization header.")},
      {"7.2 version", "7.2.0", {kJSONRPC}, {{"method", "apiinfo.version"}, {"params", json::array()}},
       result([](const json& r) { EXPECT_EQ(r, "7.2.0"); })},
      // Header names: exactly "Authorization" before 7.2.5, any case from it.
      {"7.2.4 header in lower case", "7.2.4", {kJSONRPC, "authorization: Bearer " + kToken}, triggerGet(tagged),
       error(-32602, "Not authorised.")},
      {"6.4 header in capitals", "6.4.0", {kJSONRPC, "AUTHORIZATION: Bearer " + kToken}, triggerGet(tagged),
       error(-32602, "Not authorised.")},
      {"7.2.4 header as spelled", "7.2.4", {kJSONRPC, kBearer}, triggerGet(tagged),
       result([](const json& r) { EXPECT_EQ(r.size(), 1u); })},
      {"7.2.5 header in lower case", "7.2.5", {kJSONRPC, "authorization: Bearer " + kToken}, triggerGet(tagged),
       result([](const json& r) { EXPECT_EQ(r.size(), 1u); })},
      {"8.2 header in capitals", "8.2.0", {kJSONRPC, "AUTHORIZATION: Bearer " + kToken}, triggerGet(tagged),
       result([](const json& r) { EXPECT_EQ(r.size(), 1u); })},
      // "selectGroups": answered up to 7.0, ignored from 7.2; "selectHostGroups" from 6.2.
      {"7.0 selectGroups", "7.0.0", {kJSONRPC, kBearer}, triggerGet(oldGroups), result(groupsMember("groups", 2))},
      {"7.2 selectGroups", "7.2.0", {kJSONRPC, kBearer}, triggerGet(oldGroups), result(groupsMember("groups", 0))},
      {"8.0 selectGroups", "8.0.0", {kJSONRPC, kBearer}, triggerGet(oldGroups), result(groupsMember("groups", 0))},
      {"7.2 selectHostGroups", "7.2.0", {kJSONRPC, kBearer}, triggerGet(newGroups),
       result(groupsMember("hostgroups", 2))},
      {"6.0 selectHostGroups", "6.0.0", {kJSONRPC}, {{"method", "trigger.get"}, {"auth", kToken}, {"params", newGroups}},
       error(-32602, "Invalid parameter \"/\": unexpected parameter \"selectHostGroups\".")},
      // hostgroup.get: unknown parameters refused; four members.
      {"7.2 hostgroup.get unknown parameter", "7.2.0", {kJSONRPC, kBearer},
       {{"method", "hostgroup.get"}, {"params", {{"output", "extend"}, {"selectHosts", "extend"}}}},
       error(-32602, "Invalid parameter \"/\": unexpected parameter \"selectHosts\".")},
      {"7.2 hostgroup.get extend", "7.2.0", {kJSONRPC, kBearer},
       {{"method", "hostgroup.get"}, {"params", {{"output", "extend"}}}}, result([&keysOf](const json& r) {
         ASSERT_EQ(r.size(), 2u);
         EXPECT_THAT(keysOf(r[0]), ElementsAre("flags", "groupid", "name", "uuid"));
       })},
      // 8.0: "automatic" in each tag.
      {"7.4 tags", "7.4.0", {kJSONRPC, kBearer}, triggerGet(tagged), result(tagKeys({"tag", "value"}))},
      {"8.0 tags", "8.0.0", {kJSONRPC, kBearer}, triggerGet(tagged), result(tagKeys({"automatic", "tag", "value"}))},
      {"9.0 tags", "9.0.0", {kJSONRPC, kBearer}, triggerGet(tagged), result(tagKeys({"automatic", "tag", "value"}))},
  };
  // An ASSERT that fails inside a check returns from that lambda only, so the remaining cases
  // still run; the trace tells which one failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeZabbix fake(atVersion(c.version));
    fill(fake);
    // Makes kToken valid on this fake, so that a refusal comes from the rule under test and not
    // from an unknown token.
    fake.setAPIToken(kToken);
    c.check(call(fake, c.headers, c.request));
  }
}

// A release of the matrix and what the client must do with it.
struct Release {
  const char* version;
  const char* userKey;  // of user.login
  bool tokenInBody;     // "auth" member rather than the Bearer header
  bool newer;           // above the newest known: logged once, treated as it
  // How the host groups of a trigger are asked for ("selectGroups" is
  // ignored from 7.2; "selectHostGroups" exists from 6.2).
  const char* groupSelect = "selectHostGroups";
};

// GoogleTest allows only letters, digits and underscores in these names, so "7.2.5" becomes
// "7_2_5". Each version may appear once in the list, as names must be unique.
std::string caseName(const ::testing::TestParamInfo<Release>& info) {
  std::string n = info.param.version;
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
}

// Holds no state of its own; it ties each TEST_P below to the list of releases, so each runs once
// per row.
class VersionMatrix : public ::testing::TestWithParam<Release> {};

// Login, every query, host groups of the triggers, an ended session, all as
// the release wants them; nothing else in the log than the newer-version
// line, and that only above 8.0.
TEST_P(VersionMatrix, LoginAndEveryQuery) {
  const Release& rel = GetParam();
  FakeZabbix fake(atVersion(rel.version));
  fill(fake);
  // Must exist before the connection is made, because the newer-version line is expected as soon
  // as that returns.
  testing::CapturedLog log;
  auto made = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout);
  ASSERT_TRUE(made) << made.error().text();
  // The first star opens the result, the second the pointer inside it; the reference holds only
  // while made lives.
  Connection& conn = **made;
  EXPECT_EQ(conn.ZBXVersion(), rel.version);
  EXPECT_EQ(conn.isNewerThanKnown(), rel.newer);
  if (rel.newer) {
    EXPECT_THAT(log.texts(), ElementsAre(fmt::format(
                                 "Zabbix API v{} is newer than the newest known (8.0): using the 8.0 rules", rel.version)));
  } else {
    EXPECT_TRUE(log.texts().empty()) << log.dump();
  }

  auto groups = conn.GetHostgroups({"Linux servers", "Databases"});
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Name, "Linux servers");
  EXPECT_EQ((*groups)[0].GroupID, "2");
  EXPECT_EQ((*groups)[1].GroupID, "4");

  auto tagged = conn.GetOIDSuffixTriggers();
  ASSERT_TRUE(tagged) << tagged.error().text();
  ASSERT_EQ(tagged->size(), 2u);
  const Trigger& a = (*tagged)[0];
  // Shows that the {HOST.NAME} macro was expanded with the trigger's host.
  EXPECT_EQ(a.Description, "Disk full on srv-1");
  EXPECT_EQ(a.AlarmState, 1);
  EXPECT_EQ(a.Severity, 4);
  EXPECT_EQ(a.LastChange, 1700000100);
  ASSERT_EQ(a.Tags.size(), 2u);
  EXPECT_EQ(a.Tags[0].Name, "OIDSuffix");
  EXPECT_EQ(a.Tags[0].Value, "1");
  EXPECT_EQ(a.Tags[1].Value, "capacity");
  ASSERT_EQ(a.Hosts.size(), 1u);
  EXPECT_EQ(a.Hosts[0].HostID, "10084");

  auto problems = conn.GetProblemTriggers(false);
  ASSERT_TRUE(problems) << problems.error().text();
  EXPECT_EQ(problems->size(), 2u);

  auto one = conn.GetTriggerByID("101", false);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Severity, 5);
  ASSERT_EQ(one->Tags.size(), 1u);
  auto several = conn.GetTriggersByIDs({"100", "102"}, false);
  ASSERT_TRUE(several) << several.error().text();
  EXPECT_EQ(several->size(), 2u);

  // The host-group counts read the host groups of each trigger.
  auto inGroup = conn.GetHostGroupTriggers(true, "all", "Databases");
  ASSERT_TRUE(inGroup) << inGroup.error().text();
  // Trigger 101 is in "Databases" too but is not a problem, so only 102 may come back.
  ASSERT_EQ(inGroup->size(), 1u);
  EXPECT_EQ((*inGroup)[0].TriggerID, "102");
  ASSERT_EQ((*inGroup)[0].HostGroups.size(), 1u);
  EXPECT_EQ((*inGroup)[0].HostGroups[0].GroupID, "4");

  // An ended session: a new login, the call repeated.
  fake.endSessions();
  auto again = conn.GetOIDSuffixTriggers();
  ASSERT_TRUE(again) << again.error().text();
  // One login came from NewConnection and one from the ended session. A total of 2 also shows that
  // the queries in between shared a single session.
  EXPECT_EQ(fake.calls("user.login"), 2);

  // What went over the wire, request by request.
  for (const auto& r : fake.requests()) {
    SCOPED_TRACE(r.method);
    EXPECT_THAT(r.requestLine, ::testing::EndsWith(" HTTP/1.1"));
    EXPECT_EQ(r.header("content-type"), "application/json-rpc");
    // headerNames keeps the spelling as sent, so a count of 1 demands both this exact spelling and
    // no repeat.
    EXPECT_EQ(std::count(r.headerNames.begin(), r.headerNames.end(), "Content-Type"), 1);
    // The version query and the login are made without credentials; every other method must carry
    // them.
    const bool session = r.method != "apiinfo.version" && r.method != "user.login";
    if (r.method == "user.login") {
      EXPECT_THAT(r.params, HasSubstr(fmt::format("\"{}\":\"Admin\"", rel.userKey)));
    }
    // Exactly one way of passing credentials is allowed. For trigger.get, 6.2.0 must have the body
    // member and no header, and 6.4.0 the reverse; user.login must have neither.
    EXPECT_EQ(r.auth.has_value(), session && rel.tokenInBody);
    EXPECT_EQ(r.hasHeader("authorization"), session && !rel.tokenInBody);
    if (r.hasHeader("authorization")) {
      EXPECT_EQ(std::count(r.headerNames.begin(), r.headerNames.end(), "Authorization"), 1);
    }
    // Picks out the requests that filter by group name; these must ask for the host groups in the
    // release's own form.
    if (r.params.find("\"group\":") != std::string::npos) {
      EXPECT_THAT(r.params, HasSubstr(fmt::format("\"{}\":[\"groupid\",\"name\"]", rel.groupSelect)));
    }
    // Compared as string_view, since comparing the bare pointers would not compare the text.
    // "selectHostGroups" does not contain "selectGroups", so the search below cannot match it by
    // mistake.
    if (std::string_view(rel.groupSelect) != "selectGroups") {
      EXPECT_THAT(r.params, ::testing::Not(HasSubstr("selectGroups")));
    }
  }
  // Checked again at the end: neither the queries nor the second login may have logged anything
  // more, not even a repeat of the newer-version line.
  EXPECT_EQ(log.texts().size(), rel.newer ? 1u : 0u) << log.dump();
}

// An API token instead of a login, where the release wants it.
TEST_P(VersionMatrix, APIToken) {
  const Release& rel = GetParam();
  FakeZabbix fake(atVersion(rel.version));
  fill(fake);
  fake.setAPIToken(kToken);
  testing::CapturedLog log;
  auto made = Connection::NewTokenConnection(fake.url(), kToken, kTimeout);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(log.count("is newer than the newest known (8.0)"), rel.newer ? 1u : 0u) << log.dump();
  auto tagged = (*made)->GetOIDSuffixTriggers();
  ASSERT_TRUE(tagged) << tagged.error().text();
  EXPECT_EQ(tagged->size(), 2u);
  auto inGroup = (*made)->GetHostGroupTriggers(true, "all", "Linux servers");
  ASSERT_TRUE(inGroup) << inGroup.error().text();
  // Only trigger 100 is a problem in this group, and it belongs to no other, hence one trigger
  // with one host group.
  ASSERT_EQ(inGroup->size(), 1u);
  EXPECT_EQ((*inGroup)[0].HostGroups.size(), 1u);
  // The token must serve for all the calls above without falling back to a login.
  EXPECT_EQ(fake.calls("user.login"), 0);
}

// The fields are version, login key, token in body, newer, and the group parameter. Rows that
// leave out the last take "selectHostGroups", so only 5.4.0 and 6.0.0 name the older one.
INSTANTIATE_TEST_SUITE_P(Releases, VersionMatrix,
                         ::testing::Values(Release{"5.4.0", "user", true, false, "selectGroups"},
                                           Release{"6.0.0", "username", true, false, "selectGroups"},
                                           Release{"6.2.0", "username", true, false},
                                           Release{"6.4.0", "username", false, false},
                                           Release{"7.0.0", "username", false, false},
                                           Release{"7.2.0", "username", false, false},
                                           Release{"7.2.5", "username", false, false},
                                           Release{"7.4.0", "username", false, false},
                                           Release{"8.0.0", "username", false, false},
                                           Release{"8.0.12", "username", false, false},
                                           Release{"8.2.0", "username", false, true},
                                           Release{"9.0.0", "username", false, true}),
                         caseName);

// Where the newest-known line begins: after the whole 8.0 series, with the
// pre-releases of what follows it; a text that is no version is not newer.
TEST(NewestKnown, Boundary) {
  // "10.0" catches a comparison made as text, where "10" would sort before "8"; "9" and "10.0"
  // also cover versions with fewer than three parts.
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {{"8.0.0", false}, {"8.0.99", false}, {"8.1.0-alpha1", true}, {"8.1.0", true},
               {"10.0", true},   {"9", true},       {"7.4.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    FakeZabbix fake(atVersion(c.version));
    // A new log for each row, so a line from an earlier version cannot be counted here.
    testing::CapturedLog log;
    auto made = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)->isNewerThanKnown(), c.newer);
    EXPECT_EQ(log.count("newer than the newest known"), c.newer ? 1u : 0u);
  }
}

}  // namespace
}  // namespace relvane::zabbix
