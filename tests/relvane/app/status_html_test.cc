// The status page for people: choosing the rows, what their values cost in
// Zabbix calls, and the rendering with hostile texts from Zabbix.
#include "relvane/app/status_html.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "relvane/layout/trigger_fields.h"
#include "platform/html.h"
#include "support/handler_fixture.h"
#include "support/sample_triggers.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after each hit, so overlapping hits count too.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// An empty group leaves the group tag out, and the trigger then falls under the base OID. The host
// gets two different names, "h-core-sw1" and "core-sw1" for example, and the rows are expected to
// show the second.
zabbix::Trigger trig(std::string id, std::string suffix, std::string host, std::string description,
                     std::string group = "") {
  zabbix::Trigger t = testsupport::taggedTrigger(std::move(id), std::move(suffix));
  if (!group.empty()) t.Tags.push_back(testsupport::groupTag(std::move(group)));
  t.Hosts.push_back({"h-" + host, host});
  t.Description = std::move(description);
  t.Status = "0";
  return t;
}

// Triggers without a group tag are placed under kBase, those tagged "network" under the
// neighbouring .56, so in OID order the network rows come last.
const std::string kBase = "1.3.6.1.4.1.3043.7.55";
const std::map<std::string, std::string> kOIDGroups = {{"network", "1.3.6.1.4.1.3043.7.56"}};

// Puts a recording fake behind the batched trigger lookup of the handler context, so a test can
// count the Zabbix calls, see which ids they asked for and make them fail.
class StatusHtml : public testing::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    ctx.triggersByIDs = [this](const std::vector<std::string>& ids) -> Result<std::vector<zabbix::Trigger>> {
      // Recorded before the error check, so a call that fails is counted as well.
      batchCalls.push_back(ids);
      if (!batchError.empty()) return fail(Error(batchError));
      // An id the fake does not hold is left out of the answer and does not fail the call. The
      // code under test has to notice the gap itself.
      std::vector<zabbix::Trigger> out;
      for (const auto& id : ids)
        if (auto it = triggers.find(id); it != triggers.end() && it->second) out.push_back(*it->second);
      return out;
    };
  }
  // The table and the fake's records from the same triggers.
  void build(std::vector<zabbix::Trigger> ts) {
    for (const auto& t : ts) addTrigger(t);
    table.Rebuild(ts, kOIDGroups, kBase);
  }
  // One element per call, holding the ids it asked for; the size is thus the number of batched
  // calls so far.
  std::vector<std::vector<std::string>> batchCalls;
  // While not empty, each batched call fails with this text.
  std::string batchError;
};

TEST_F(StatusHtml, FilterSortAndPages) {
  std::vector<zabbix::Trigger> ts;
  // Ids and suffixes run upwards while descriptions run downwards: trigger 1 is "Check 999" and
  // trigger 250 is "Check 750". Sorting by description therefore has to put 250 first. The hosts
  // node0 to node9 get 25 triggers each.
  for (int i = 1; i <= 250; ++i)
    ts.push_back(trig(std::to_string(i), std::to_string(i), "node" + std::to_string(i % 10),
                      "Check " + std::to_string(1000 - i)));
  // Here id and suffix differ (5900 has suffix 11), so a mix-up of the two shows. With these two
  // the table holds 252 rows, which makes two full pages and a third of 52.
  ts.push_back(trig("5900", "11", "core-sw1", "Interface Gi0/1 down", "network"));
  ts.push_back(trig("5901", "12", "core-sw1", "Fan failure", "network"));
  build(ts);

  // matched counts the rows after the filter, rows those on the page shown, and page is the number
  // after clamping: page=99 gives page 3 of 3 with 52 rows. No match still makes page 1 of 1. In a
  // query "%25d" decodes to "%d", the placeholder for the column in the OID template. Sorted by
  // group descending, 5900 and 5901 tie and 5900 stays first, so descending order does not reverse
  // ties.
  struct Case {
    const char* name;
    std::string query;
    std::size_t matched, rows, page, pages;
    std::string firstID;
  } cases[] = {
      {"all, first page in OID order", "", 252, kRowsPerPage, 1, 3, "1"},
      // In snmpwalk's order: suffix 201 opens the third page, not 54 as
      // in text order (1, 10, 100, 101, ...).
      {"third page", "page=3", 252, 52, 3, 3, "201"},
      {"a page past the end shows the last", "page=99", 252, 52, 3, 3, "201"},
      {"OIDs, descending", "order=desc", 252, kRowsPerPage, 1, 3, "5901"},
      {"bad page number", "page=x", 252, kRowsPerPage, 1, 3, "1"},
      {"by host, any case", "q=NODE3", 25, 25, 1, 1, "3"},
      {"by description", "q=interface", 1, 1, 1, 1, "5900"},
      {"by trigger id", "q=5901", 1, 1, 1, 1, "5901"},
      {"by a full OID of one column", "q=1.3.6.1.4.1.3043.7.56.4.12", 1, 1, 1, 1, "5901"},
      {"by the OID template", "q=7.56.%25d.11", 1, 1, 1, 1, "5900"},
      {"by group", "group=network", 2, 2, 1, 1, "5900"},
      {"group and text", "group=network&q=fan", 1, 1, 1, 1, "5901"},
      {"unknown group", "group=nope", 0, 0, 1, 1, ""},
      {"nothing matches", "q=%3Cscript%3E", 0, 0, 1, 1, ""},
      {"by trigger id, numeric order", "sort=triggerid", 252, kRowsPerPage, 1, 3, "1"},
      {"by trigger id, descending", "sort=triggerid&order=desc", 252, kRowsPerPage, 1, 3, "5901"},
      {"by description", "sort=description", 252, kRowsPerPage, 1, 3, "250"},
      {"by host", "sort=host&q=core", 2, 2, 1, 1, "5900"},
      {"by group, descending", "sort=group&order=desc", 252, kRowsPerPage, 1, 3, "5900"},
      {"one trigger's details", "trigger=5900", 1, 1, 1, 1, "5900"},
  };
  for (const auto& c : cases) {
    auto q = PageQuery::parse(c.query);
    auto v = selectObjects(table, q);
    // The total is the size of the table and does not follow the filter.
    EXPECT_EQ(v.total, 252) << c.name;
    EXPECT_EQ(v.matched, c.matched) << c.name;
    EXPECT_EQ(v.rows.size(), c.rows) << c.name;
    EXPECT_EQ(v.page, c.page) << c.name;
    EXPECT_EQ(v.pages, c.pages) << c.name;
    // An empty result is compared as "", since front() must not be called on an empty vector.
    EXPECT_EQ(v.rows.empty() ? "" : v.rows.front().triggerID, c.firstID) << c.name;
  }
  // By sub-identifier: .2 comes before .10 and .101.
  {
    auto v = selectObjects(table, PageQuery::parse(""));
    ASSERT_GE(v.rows.size(), 3u);
    EXPECT_EQ(v.rows[1].suffix, "2");
    EXPECT_EQ(v.rows[9].suffix, "10");
  }
  // Ties keep the table's order; the row carries what its OIDs are made of.
  auto v = selectObjects(table, PageQuery::parse("q=core-sw1"));
  ASSERT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.rows[0].group, "network");
  EXPECT_EQ(v.rows[0].base, "1.3.6.1.4.1.3043.7.56");
  EXPECT_EQ(v.rows[0].suffix, "11");
  EXPECT_EQ(v.rows[0].hosts, std::vector<std::string>{"core-sw1"});
  // The expected columns are derived from the field table, so a field added to the trigger subtree
  // there is expected here without a change to the test.
  std::vector<int> served;
  for (const auto& row : kTriggerFields)
    if (row.isIn(kTriggerSubtree)) served.push_back(row.number);
  EXPECT_EQ(v.rows[0].fields, served);
  EXPECT_TRUE(batchCalls.empty()) << "choosing rows costs no Zabbix call";
}

TEST_F(StatusHtml, ValuesComeThroughTheCacheInOneBatch) {
  std::vector<zabbix::Trigger> ts;
  for (int i = 1; i <= 5; ++i) {
    auto t = trig(std::to_string(i), std::to_string(i), "web01", "T" + std::to_string(i));
    // Severity and state follow from the id, so a value that lands on the wrong row is noticed:
    // trigger 5 has severity 5, trigger 3 is in alarm and trigger 4 is not.
    t.Severity = i;
    t.AlarmState = i % 2;
    ts.push_back(t);
  }
  build(ts);
  // Trigger 2 is cached already, as a state-only record of the host-group
  // query: it suffices for severity and state.
  auto stateOnly = std::make_shared<zabbix::Trigger>(ts[1]);
  // The fake's own record of trigger 2 has severity 2. A 3 on the row can therefore only come from
  // the cache.
  stateOnly->Severity = 3;
  queryCache.PushStateOnly("2", stateOnly);

  auto v = selectObjects(table, PageQuery{});
  ASSERT_EQ(v.rows.size(), 5u);
  // The return value is the number of Zabbix calls made; the values are written into the rows
  // passed in. Four of the five ids are missing from the cache, and they share one call.
  EXPECT_EQ(fetchRowValues(ctx, v.rows), 1u);
  ASSERT_EQ(batchCalls.size(), 1u);
  EXPECT_EQ(batchCalls[0], (std::vector<std::string>{"1", "3", "4", "5"}));
  EXPECT_TRUE(triggerCalls.empty()) << "no call per trigger";
  for (const auto& r : v.rows) EXPECT_TRUE(r.haveValues) << r.triggerID;
  EXPECT_EQ(v.rows[1].severity, 3);  // from the cache
  EXPECT_EQ(v.rows[4].severity, 5);
  EXPECT_EQ(v.rows[2].alarm, 1);

  // Within CacheLifeTime the next page costs nothing...
  auto again = selectObjects(table, PageQuery{});
  EXPECT_EQ(fetchRowValues(ctx, again.rows), 0u);
  EXPECT_EQ(batchCalls.size(), 1u);
  // ...and after it, one call again.
  clock.advance(61s);
  EXPECT_EQ(fetchRowValues(ctx, again.rows), 1u);
  EXPECT_EQ(batchCalls.size(), 2u);
  // The record pushed for trigger 2 has expired too, so this time the call asks for five ids and
  // not four.
  EXPECT_EQ(batchCalls[1].size(), 5u);
}

TEST_F(StatusHtml, ValueFailuresShowOnTheRows) {
  build({trig("1", "1", "a", "one"), trig("2", "2", "b", "two")});
  // The table still has the row but Zabbix no longer knows the trigger, as when it is deleted
  // between two builds. The other row of the same batch must keep its values.
  triggers.erase("2");
  auto v = selectObjects(table, PageQuery{});
  EXPECT_EQ(fetchRowValues(ctx, v.rows), 1u);
  EXPECT_TRUE(v.rows[0].haveValues);
  EXPECT_FALSE(v.rows[1].haveValues);
  EXPECT_EQ(v.rows[1].valueError, "trigger '2' not found");

  // Past the cache's lifetime, so trigger 1 has to be asked for again; otherwise its cached value
  // would hide the failure.
  clock.advance(61s);
  batchError = "connection refused";
  // A call that fails is counted like one that succeeds.
  EXPECT_EQ(fetchRowValues(ctx, v.rows), 1u);
  std::string page = renderStatusPage(HealthView{}, v, PageQuery{}, {}, {});
  EXPECT_NE(page.find("NO VALUE"), std::string::npos);
  EXPECT_NE(page.find("connection refused"), std::string::npos);
}

// Zabbix down: the error once for the card, however many rows it hit; an
// error of one row alone stays on that row.
TEST_F(StatusHtml, ASharedErrorIsSaidOncePerCard) {
  std::vector<zabbix::Trigger> ts;
  for (int i = 1; i <= 30; ++i) ts.push_back(trig(std::to_string(i), std::to_string(i), "h", "t"));
  build(ts);
  auto v = selectObjects(table, PageQuery{});
  batchError = "Could not connect to server";
  fetchRowValues(ctx, v.rows);
  // Row index 4 is trigger 5. Giving it an error of its own leaves 29 rows with the shared one,
  // the number the page has to name.
  v.rows[4].valueError = "trigger '5' not found";
  // Three host groups with the same error make up a second card, whose error must be said once on
  // its own account.
  std::vector<GroupRow> groups(3);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i].name = "g" + std::to_string(i);
    groups[i].suffix = std::to_string(i + 1);
    groups[i].error = "Zabbix is down";
  }
  std::string page = renderStatusPage(HealthView{}, v, PageQuery{}, groups, {});
  // Hides the file's count function inside this test and always searches the page just rendered.
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Could not connect to server"), 1u);
  EXPECT_NE(page.find("Could not connect to server</span> (29 rows)"), std::string::npos);
  // The quotes may come out escaped or plain, so both spellings are counted and their sum must be
  // one.
  EXPECT_EQ(count("trigger &#39;5&#39; not found") + count("trigger '5' not found"), 1u);
  EXPECT_EQ(count("Zabbix is down"), 1u);
  // Sharing the error text does not take the mark off the rows: each of the 30 keeps its own.
  EXPECT_EQ(count("NO VALUE<"), 30u);
}

TEST_F(StatusHtml, HostGroupsThroughTheCache) {
  zabbix::Trigger t = trig("1", "1", "web01", "x");
  t.AlarmState = 1;
  t.Severity = 4;
  // The id matches the group "Linux servers" in the table below, so the trigger counts for that
  // group.
  t.HostGroups = {{"2"}};
  groupAnswer = std::vector<zabbix::Trigger>{t};
  hostgroups.Replace({{"Linux servers", {"Linux servers", "2", "1"}}});
  // "Missing" is configured but has no entry in the host group table, which stands for a name
  // Zabbix did not return. It still gets a row.
  std::map<std::string, std::string> configured = {{"Linux servers", "1"}, {"Missing", "2"}};

  auto rows = hostGroupRows(ctx, configured);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Linux servers");
  EXPECT_TRUE(rows[0].haveStat);
  // Alarms is indexed by severity, and the one trigger in problem has severity 4.
  EXPECT_EQ(rows[0].stat.Alarms[4], 1);
  EXPECT_EQ(rows[1].groupID, "");  // not found: not queried
  EXPECT_FALSE(rows[1].haveStat);
  EXPECT_EQ(groupCalls.size(), 1u);
  hostGroupRows(ctx, configured);
  EXPECT_EQ(groupCalls.size(), 1u) << "the second page finds the counts in the cache";
}

TEST(StatusHtmlQuery, ParseAndLink) {
  auto q = PageQuery::parse("q=db01+%26+co&group=%3A%3Aproblem%3A%3A&sort=host&order=desc&page=4");
  EXPECT_EQ(q.text, "db01 & co");
  EXPECT_EQ(q.group, "::problem::");
  EXPECT_EQ(q.sort, "host");
  EXPECT_TRUE(q.descending);
  EXPECT_EQ(q.page, 4u);
  // A link keeps the text and the group and takes sort, order and page from its arguments, so the
  // parsed page=4 is not carried over. The text is encoded again the way it came: space as "+",
  // "&" as "%26".
  EXPECT_EQ(q.link("host", true, 5), "?q=db01+%26+co&group=%3A%3Aproblem%3A%3A&sort=host&order=desc&page=5");
  // Sort by OID, ascending order and page 1 are the defaults and are left out of the link.
  EXPECT_EQ(q.link("oid", false, 1), "?q=db01+%26+co&group=%3A%3Aproblem%3A%3A");

  // An unknown sort key and a page that is zero, negative, too large or no number fall back to the
  // defaults. A broken escape such as "%zz" does not stop the parser from reading the pairs after
  // it.
  struct Case {
    const char* raw;
    std::string sort;
    std::size_t page;
  } fallbacks[] = {
      {"sort=priority", "oid", 1}, {"page=0", "oid", 1},   {"page=-3", "oid", 1},
      {"page=99999999999999", "oid", 1}, {"q=%zz&sort=group", "group", 1}, {";;;", "oid", 1},
  };
  for (const auto& c : fallbacks) {
    auto f = PageQuery::parse(c.raw);
    EXPECT_EQ(f.sort, c.sort) << c.raw;
    EXPECT_EQ(f.page, c.page) << c.raw;
  }
  // With nothing to carry, a bare "?" remains; as a link it leads to the same page with its query
  // cleared.
  EXPECT_EQ(PageQuery{}.link("oid", false, 1), "?");
}

// Every text that comes from Zabbix (or the URL) lands in the page as text.
TEST_F(StatusHtml, HostileTextsStayText) {
  // The texts try to open an element, to leave a double-quoted and a single-quoted attribute, and
  // to pass as already escaped. The fourth must be escaped once more, its "&amp;" becoming
  // "&amp;amp;", or the reader would see a different text from the one in Zabbix. The long one
  // shows that the text is not cut.
  const std::string hostile[] = {
      "<script>alert(1)</script>",
      "\"><svg onload=alert(1)>",
      "' onmouseover='alert(1)",
      "R&D &amp; &lt;b&gt;",
      "\xE2\x80\xAE" "txt.exe \xD7\xA9\xD7\xA8\xD7\xAA",
      std::string(5000, 'W') + "<b>",
      std::string("nul\x01\x7f", 5),
  };
  std::vector<zabbix::Trigger> ts;
  int n = 0;
  for (const auto& text : hostile) {
    ++n;
    // The same text serves as host and as description, so a listed trigger shows it twice.
    auto t = trig(std::to_string(n), std::to_string(n), text, text);
    ts.push_back(t);
  }
  build(ts);
  std::string groupName = "<b>grp</b>&\"";
  Snmp snmp;
  snmp.ProblemBaseOID = "1.3.6.1.4.1.3043.8.1.1";
  // Copies of the triggers, now in problem, fill the problem part as well. Two places in the list
  // and two in the problem list make the four that are expected below.
  std::vector<zabbix::Trigger> problems = ts;
  for (auto& p : problems) p.AlarmState = 1;
  table.RebuildProblemTriggers(problems, snmp);

  PageQuery q = PageQuery::parse("q=%22%3E%3Cscript%3E&group=%3Cx%3E");
  // Rows are chosen with an empty query because the hostile one would match none of them. The
  // hostile query goes to the renderer alone, which has to repeat it in the form.
  auto objects = selectObjects(table, PageQuery{});
  fetchRowValues(ctx, objects.rows);
  // The group of the query must be among the choices for its option to be rendered as selected.
  objects.groups.push_back("<x>");
  GroupRow g;
  g.name = groupName;
  g.groupID = "7";
  g.error = "<script>boom</script>";
  HealthView health;
  health.problemSubtree = true;
  health.zabbixEndpoint = "http://zbx/<x>";
  health.figures.base.runs = 1;
  health.figures.base.error = "failed: <script>x</script>";
  std::string page = renderStatusPage(health, objects, q, {g}, problemEntries(table, 20));

  for (const auto& text : hostile) {
    // Each appears escaped, isolated from the text around it: in the list,
    // as host and description, and in the problem list.
    EXPECT_GE(count(page, "<bdi>" + platform::escapeHTML(text) + "</bdi>"), 4u) << text.substr(0, 40);
  }
  // The opening bracket is part of the needle: the escaped texts still contain the word itself,
  // and only a real tag counts.
  EXPECT_EQ(count(page, "<script"), 0u);
  EXPECT_EQ(count(page, "<svg"), 0u);
  EXPECT_EQ(count(page, "onmouseover='"), 0u);
  EXPECT_EQ(count(page, "<b>"), 0u);
  // The control character must not reach the page, not even inside an escaped text.
  EXPECT_EQ(count(page, "\x01"), 0u);
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos) << "the query text in the form";
  EXPECT_NE(page.find("<option value=\"&lt;x&gt;\" selected>&lt;x&gt;</option>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;grp&lt;/b&gt;&amp;&quot;"), std::string::npos);
  // The markup is the page's own: every element it opens is one it wrote.
  EXPECT_EQ(count(page, "<tr class=\"obj\">"), objects.rows.size());
  EXPECT_EQ(count(page, "<form"), 1u);
  EXPECT_EQ(count(page, "<input"), 1u);
}

TEST(StatusHtmlHealth, FailuresStandOutInWords) {
  // A fixed time, 2027-01-15 08:00:00 UTC, so the times and intervals on the page can be compared
  // as literal text.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    std::function<void(HealthView&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"healthy",
       [&](HealthView& h) {
         h.figures.lastCall = {"trigger.get", zabbix::CallOutcome::kOk, now - 5s};
         h.subtrees = {{"::default::", "1.3.6.1.4.1.3043.7.55", true}};
         h.figures.base.runs = h.figures.problem.runs = 1;
         h.figures.base.ok = h.figures.problem.ok = true;
         // The next build is due 3600 s after the start of the last one, 30 s ago. That leaves
         // 3570 s, shown as 59 min 30 s.
         h.figures.base.startedAt = now - 30s;
         h.baseInterval = 3600s;
       },
       {"Zabbix API <span class=\"badge ok\">OK</span>", "ALL REGISTERED", "Mapping-table builds <span class=\"badge ok\">OK",
        "(in 59 min 30 s)", "trigger.get", "2027-01-15 08:00:00 UTC"}},
      {"Zabbix failing",
       [&](HealthView& h) { h.figures.lastCall = {"trigger.get", zabbix::CallOutcome::kTimeout, now - 5s}; },
       {"<span class=\"badge bad\">FAILING</span>", "<span class=\"badge bad\">timeout</span>"}},
      {"no call yet", [](HealthView&) {}, {"NO CALL YET", "NOT RUN YET"}},
      {"a subtree not registered",
       [&](HealthView& h) {
         h.subtrees = {{"::default::", "1.3", true}, {"network", "1.4", false}};
         // A subtree that is not registered is dated from the loss of the connection: 120 s before
         // 08:00:00 is 07:58:00.
         h.figures.lastLoss = now - 120s;
       },
       {"1 OF 2 NOT REGISTERED", "<span class=\"badge bad\">NOT REGISTERED</span> since 2027-01-15 07:58:00 UTC"}},
      {"the socket, and connecting again failing since the loss",
       [&](HealthView& h) {
         h.agentxSocket = "unix:/var/agentx/master";
         h.subtrees = {{"::default::", "1.3", false}};
         h.figures.lastLoss = now - 120s;
         // The failure is later than the loss and no reconnect followed, so the error is current
         // and gets the FAILING badge.
         h.figures.lastConnectFailure = now - 10s;
         h.figures.lastConnectError = "dial unix /var/agentx/master: connect: permission denied";
       },
       {"<code>unix:/var/agentx/master</code>",
        "Last connect error</th><td><span class=\"badge bad\">FAILING</span> <span class=\"err\">dial unix "
        "/var/agentx/master: connect: permission denied</span>"}},
      {"a connect error before the last reconnect is history",
       [&](HealthView& h) {
         h.figures.lastConnectFailure = now - 100s;
         // The reconnect came 10 s after the failure, so the error text stays on the page without
         // a badge.
         h.figures.lastReconnect = now - 90s;
         h.figures.lastConnectError = "connection refused";
       },
       {"Last connect error</th><td><span class=\"err\">connection refused</span>"}},
      {"a session closed by the master agent, not yet back",
       [&](HealthView& h) {
         h.subtrees = {{"::default::", "1.3", false}};
         // The close is later than this loss, so the subtree counts as unregistered since the
         // close, 07:59:00, and not since 07:50:00.
         h.figures.lastLoss = now - 600s;
         h.figures.sessionCloses = 1;
         h.figures.lastClose = now - 60s;
         h.figures.lastCloseReason = "reasonTimeouts";
       },
       {"<span class=\"badge bad\">NOT REGISTERED</span> since 2027-01-15 07:59:00 UTC",
        "Sessions closed by the master agent", "1 (last: 2027-01-15 07:59:00 UTC", "reasonTimeouts; opened again: not yet)"}},
      {"a session closed by the master agent and back",
       [&](HealthView& h) {
         h.subtrees = {{"::default::", "1.3", true}};
         h.figures.sessionCloses = 2;
         h.figures.lastClose = now - 60s;
         // The subtree counts as registered since the session was opened again, one second after
         // the close.
         h.figures.lastReopen = now - 59s;
         h.figures.lastCloseReason = "answered notOpen";
       },
       {"<span class=\"badge ok\">REGISTERED</span> since 2027-01-15 07:59:01 UTC", "2 (last: ",
        "answered notOpen; opened again: 2027-01-15 07:59:01 UTC"}},
      {"a build failed",
       [&](HealthView& h) {
         h.figures.problem.runs = 3;
         h.figures.problem.failures = 1;
         // The angle brackets check that a build error is escaped on its way into the health
         // section.
         h.figures.problem.error = "problem query: <timeout>";
         h.figures.problem.startedAt = now - 10s;
       },
       {"<span class=\"badge bad\">FAILED</span>", "problem query: &lt;timeout&gt;", "runs: 3, failed: 1"}},
      {"notifications failed",
       [](HealthView& h) { h.figures.notificationsFailed = 2; },
       {"Notifications <span class=\"badge warn\">FAILURES</span>", "<span class=\"badge bad\">2</span>"}},
  };
  for (const auto& c : cases) {
    HealthView h;
    h.now = now;
    // 90000 s are 25 hours, which the page must show as "1 d 01 h 00 min" in each case.
    h.startTime = now - 90000s;
    c.set(h);
    std::string page = renderStatusPage(h, ObjectsView{}, PageQuery{}, {}, {});
    for (const auto& w : c.want) EXPECT_NE(page.find(w), std::string::npos) << c.name << ": " << w;
    EXPECT_NE(page.find("1 d 01 h 00 min"), std::string::npos) << c.name << ": uptime";
  }
}

// What the health section reads from the metrics.
TEST(StatusHtmlFigures, MetricsKeepTheLatestEvents) {
  Metrics m;
  auto h = m.health();
  EXPECT_TRUE(h.lastCall.method.empty());
  EXPECT_EQ(h.base.runs, 0u);

  // Taken before the first event, as the lower bound for the times the metrics record by
  // themselves.
  const auto before = std::chrono::system_clock::now();
  // The failed call comes first and the good one second, so the last call and the last failed call
  // must be kept apart: the success may not overwrite the timeout.
  m.zabbixCalls().callDone("trigger.get", zabbix::CallOutcome::kTimeout, 5ms, 0);
  m.zabbixCalls().callDone("hostgroup.get", zabbix::CallOutcome::kOk, 5ms, 10);
  EXPECT_TRUE(m.timeRebuild(RebuildKind::kBase, [] { return Status{}; }));
  EXPECT_FALSE(m.timeRebuild(RebuildKind::kProblem, [] { return Status(fail(Error("problem query: down"))); }));
  m.traps().notificationSent();
  m.traps().notificationFailed(NotifyFailure::kTimeout);
  m.traps().notificationFailed(NotifyFailure::kNoSession);
  m.traps().notificationQueued();
  m.agentx().connectionLost();
  m.agentx().reconnected();
  m.agentx().sessionClosed("reasonTimeouts");
  m.agentx().sessionReopened();
  m.agentx().connectFailed("connect: connection refused");
  h = m.health();
  EXPECT_EQ(h.lastConnectError, "connect: connection refused");
  EXPECT_GE(h.lastConnectFailure, before);
  EXPECT_EQ(h.sessionCloses, 1u);
  EXPECT_EQ(h.lastCloseReason, "reasonTimeouts");
  // Greater or equal, because two events in a row can fall on the same clock reading.
  EXPECT_GE(h.lastReopen, h.lastClose);
  // The health view keeps the reason as it was reported, while the metric's label carries it as
  // "timeouts".
  EXPECT_NE(m.render({}).find("relvane_agentx_sessions_closed_total{reason=\"timeouts\"} 1"), std::string::npos)
      << m.render({});
  EXPECT_EQ(h.lastCall.method, "hostgroup.get");
  EXPECT_EQ(h.lastCall.outcome, zabbix::CallOutcome::kOk);
  EXPECT_GE(h.lastCall.at, before);
  EXPECT_EQ(h.lastFailedCall.method, "trigger.get");
  EXPECT_EQ(h.lastFailedCall.outcome, zabbix::CallOutcome::kTimeout);
  EXPECT_EQ(h.base.runs, 1u);
  EXPECT_TRUE(h.base.ok);
  EXPECT_GE(h.base.startedAt, before);
  EXPECT_EQ(h.problem.runs, 1u);
  EXPECT_EQ(h.problem.failures, 1u);
  EXPECT_FALSE(h.problem.ok);
  EXPECT_EQ(h.problem.error, "problem query: down");
  EXPECT_EQ(h.notificationsSent, 1u);
  // Failures of different causes add up in one figure; the queued notification is in neither this
  // count nor the sent one.
  EXPECT_EQ(h.notificationsFailed, 2u);
  EXPECT_EQ(h.notificationsQueued, 1u);
  EXPECT_EQ(h.connectionLosses, 1u);
  EXPECT_EQ(h.reconnects, 1u);
  EXPECT_GE(h.lastReconnect, h.lastLoss);

  // A later success clears the failure of the last run, not the count.
  EXPECT_TRUE(m.timeRebuild(RebuildKind::kProblem, [] { return Status{}; }));
  h = m.health();
  EXPECT_TRUE(h.problem.ok);
  EXPECT_EQ(h.problem.error, "");
  EXPECT_EQ(h.problem.failures, 1u);
}

}  // namespace
// The legend lists what each subtree serves, the problem event's fields too.
TEST(StatusHtmlLegend, NamesTheFieldsOfEachSubtree) {
  const std::string page = renderStatusPage(HealthView{}, ObjectsView{}, PageQuery{}, {}, {});
  const auto legend = page.find("Each column of a row is served at");
  // Stops the test when the legend is absent, since substr below throws on a position past the
  // end.
  ASSERT_NE(legend, std::string::npos) << page;
  // Only the legend's own paragraph is searched, so a field named elsewhere on the page does not
  // count.
  const std::string text = page.substr(legend, page.find("</p>", legend) - legend);
  for (const auto& row : kTriggerFields) {
    if (row.isIn(kTriggerSubtree)) {
      EXPECT_NE(text.find(fmt::format("{} {}", row.number, row.name)), std::string::npos) << text;
    }
    // A separate check rather than an else: fields read from the event must be named whether or
    // not the trigger subtree serves them.
    if (row.source == FieldSource::kEvent) {
      EXPECT_NE(text.find(fmt::format("{} {}", row.number, row.name)), std::string::npos) << text;
    }
  }
}

}  // namespace relvane
