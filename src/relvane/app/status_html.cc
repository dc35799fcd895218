#include "relvane/app/status_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/html.h"
#include "platform/url_query.h"
#include "relvane/layout/object_address.h"
#include "relvane/layout/object_layout.h"

namespace relvane {
namespace {

using platform::appendEscapedHTML;
using platform::escapeHTML;

const char* const kSeverityNames[] = {"not classified", "information", "warning", "average", "high", "disaster"};

const char* severityName(std::int64_t s) {
  return s >= 0 && s <= 5 ? kSeverityNames[static_cast<std::size_t>(s)] : "unknown";
}

// The name of trigger field F for the legend and the details.
std::string fieldName(int field) {
  if (field == kSuffixField) return "OID suffix";
  std::string_view p = triggerParam(field);
  return p.empty() ? std::string("?") : std::string(p);
}

std::vector<int> fieldsOf(const std::string& group) {
  std::vector<int> out;
  if (group == kProblemGroup) {
    for (const auto& [f, p] : problemParams()) out.push_back(f);
    return out;
  }
  out.push_back(kSuffixField);
  for (std::size_t i = 0; i < triggerParams.size(); ++i) out.push_back(kFirstParamField + static_cast<int>(i));
  return out;
}

char lowerASCII(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// needle is lower case already.
bool containsFolded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return lowerASCII(a) == b; }) != hay.end();
}

bool lessFolded(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerASCII(x) < lowerASCII(y); });
}

// Decimal ids compare as numbers; anything else after them, by bytes.
bool lessID(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

struct Entry {
  const std::string* group;
  const ObjectAddress* address;
  const Meta* meta;
};

bool matches(const Entry& e, std::string_view needle, bool oidLike, const std::vector<int>& fields) {
  const Meta& m = *e.meta;
  if (containsFolded(m.Description, needle) || containsFolded(m.TriggerID, needle)) return true;
  for (const auto& h : m.Hosts)
    if (containsFolded(h.Name, needle)) return true;
  if (containsFolded(e.address->templateText(), needle)) return true;
  if (oidLike)
    for (int f : fields)
      if (e.address->text(f).find(needle) != std::string::npos) return true;
  return false;
}

ObjectRow rowOf(const Entry& e) {
  ObjectRow r;
  r.group = *e.group;
  r.base = e.address->baseText();
  r.suffix = e.address->suffixText();
  r.fields = fieldsOf(r.group);
  r.triggerID = e.meta->TriggerID;
  r.description = e.meta->Description;
  for (const auto& h : e.meta->Hosts) r.hosts.push_back(h.Name);
  return r;
}

void applyRecord(ObjectRow& r, const zabbix::Trigger& t) {
  r.haveValues = true;
  r.severity = t.Severity;
  r.alarm = t.AlarmState;
  r.state = t.State;
  r.status = t.Status;
  r.valueError.clear();
}

// ---- formatting ----

std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string spanText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds(0)) d = -d;
  if (d < milliseconds(1)) return fmt::format("{:.2f} ms", duration<double, std::milli>(d).count());
  if (d < seconds(1)) return fmt::format("{:.0f} ms", duration<double, std::milli>(d).count());
  if (d < seconds(60)) return fmt::format("{:.1f} s", duration<double>(d).count());
  auto s = duration_cast<seconds>(d).count();
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {:02} min", s / 3600, (s % 3600) / 60);
  return fmt::format("{} d {:02} h {:02} min", s / 86400, (s % 86400) / 3600, (s % 3600) / 60);
}

std::string whenText(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  if (t == std::chrono::system_clock::time_point{}) return "never";
  if (t <= now) return utcText(t) + " (" + spanText(now - t) + " ago)";
  return utcText(t) + " (in " + spanText(t - now) + ")";
}

const char* outcomeText(zabbix::CallOutcome o) {
  switch (o) {
    case zabbix::CallOutcome::kOk: return "ok";
    case zabbix::CallOutcome::kAPIError: return "API error";
    case zabbix::CallOutcome::kTransportError: return "transport error";
    case zabbix::CallOutcome::kTimeout: return "timeout";
  }
  return "?";
}

// Small writer: raw markup, or text escaped.
struct Html {
  std::string s;
  Html& raw(std::string_view m) {
    s += m;
    return *this;
  }
  Html& text(std::string_view t) {
    appendEscapedHTML(s, t);
    return *this;
  }
  // Text from Zabbix: isolated, so a right-to-left mark in it cannot turn
  // the text around it.
  Html& foreign(std::string_view t) {
    s += "<bdi>";
    appendEscapedHTML(s, t);
    s += "</bdi>";
    return *this;
  }
  // A status word with its colour; the word carries the meaning.
  Html& badge(std::string_view cls, std::string_view word) {
    s += "<span class=\"badge ";
    s += cls;
    s += "\">";
    appendEscapedHTML(s, word);
    s += "</span>";
    return *this;
  }
  Html& row(std::string_view label, std::string_view value) {
    s += "<tr><th scope=\"row\">";
    appendEscapedHTML(s, label);
    s += "</th><td>";
    appendEscapedHTML(s, value);
    s += "</td></tr>\n";
    return *this;
  }
  Html& rowStart(std::string_view label) {
    s += "<tr><th scope=\"row\">";
    appendEscapedHTML(s, label);
    s += "</th><td>";
    return *this;
  }
  Html& rowEnd() {
    s += "</td></tr>\n";
    return *this;
  }
};

// base.F.suffix with the field number marked: the row's OIDs in one text.
void oidPattern(Html& h, std::string_view base, std::string_view suffix) {
  h.raw("<code class=\"oid\">").text(base).raw(".<var>F</var>.").text(suffix).raw("</code>");
}

void hostList(Html& h, const std::vector<std::string>& hosts) {
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) h.raw(", ");
    h.foreign(hosts[i]);
  }
}

const char kStyle[] = R"(<style>
body{font:14px/1.4 "DejaVu Sans",system-ui,sans-serif;margin:0;color:#1b1f24;background:#f4f5f7}
header{background:#24323f;color:#fff;padding:.6em 1.2em}header h1{font-size:1.3em;margin:0}
header p{margin:.2em 0 0;color:#c8d2dc}header a{color:#c8d2dc}
main{padding:0 1.2em 2em}h2{font-size:1.1em;margin:1.4em 0 .5em}
.cards{display:flex;flex-wrap:wrap;gap:.8em}
.card{background:#fff;border:1px solid #d5d9de;border-radius:6px;padding:.5em .8em;min-width:18em;flex:1 1 22em}
.card h3{font-size:1em;margin:.2em 0 .4em}
table{border-collapse:collapse;background:#fff}
.card table{width:100%}
th,td{text-align:left;padding:.25em .5em;vertical-align:top;border-bottom:1px solid #e6e8eb}
td{overflow-wrap:anywhere;max-width:40em}
.objects th{background:#eef0f3;white-space:nowrap}
th a{color:inherit}
code,.oid{font-family:"DejaVu Sans Mono",monospace;font-size:.92em}
.oid var{font-style:normal;font-weight:bold;color:#8a3ffc}
.badge{display:inline-block;padding:0 .45em;border-radius:3px;font-weight:bold;font-size:.85em;letter-spacing:.02em;white-space:nowrap;overflow-wrap:normal}
td .oid,td.id{white-space:nowrap;overflow-wrap:normal}
.ok{background:#d8f3dc;color:#14532d}.bad{background:#b91c1c;color:#fff}.warn{background:#fde68a;color:#713f12}
.idle{background:#e5e7eb;color:#374151}
.sev0{background:#e5e7eb;color:#374151}.sev1{background:#dbeafe;color:#1e3a8a}.sev2{background:#fef3c7;color:#78350f}
.sev3{background:#fed7aa;color:#7c2d12}.sev4{background:#fca5a5;color:#7f1d1d}.sev5{background:#991b1b;color:#fff}
form{margin:.4em 0;display:flex;gap:.5em;flex-wrap:wrap;align-items:center}
input[type=search]{width:24em;padding:.2em}.pager{margin:.5em 0}.pager a,.pager span{margin-right:.8em}
.legend{color:#4b5563;font-size:.9em}.err{color:#b91c1c}
</style>
)";

}  // namespace

// ---- query ----

PageQuery PageQuery::parse(std::string_view rawQuery) {
  PageQuery q;
  platform::QueryValues values;
  (void)platform::parseQuery(rawQuery, values);  // the pairs that parse count
  auto first = [&values](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? std::string() : it->second.front();
  };
  q.text = first("q");
  q.group = first("group");
  q.trigger = first("trigger");
  std::string sort = first("sort");
  if (sort == "group" || sort == "triggerid" || sort == "description" || sort == "host") q.sort = sort;
  q.descending = first("order") == "desc";
  std::string page = first("page");
  if (!page.empty() && page.size() < 10 && std::all_of(page.begin(), page.end(), [](char c) { return c >= '0' && c <= '9'; }))
    q.page = std::max<std::size_t>(1, std::stoul(page));
  return q;
}

std::string PageQuery::link(std::string_view sortKey, bool desc, std::size_t toPage) const {
  std::string out;
  auto add = [&out](std::string_view key, std::string_view value) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    platform::appendQueryEscaped(out, value);
  };
  if (!text.empty()) add("q", text);
  if (!group.empty()) add("group", group);
  if (sortKey != "oid") add("sort", sortKey);
  if (desc) add("order", "desc");
  if (toPage > 1) add("page", std::to_string(toPage));
  return out.empty() ? "?" : out;
}

// ---- gathering ----

ObjectsView selectObjects(const MappingTable& table, const PageQuery& q, std::size_t perPage) {
  ObjectsView v;
  v.total = table.GetElementsCount();
  v.groups = table.GroupNames();
  std::vector<MappingTable::GroupRef> held;  // the entries point into these
  std::vector<Entry> entries;
  std::string needle;
  for (char c : q.text) needle += lowerASCII(c);
  const bool oidLike = !needle.empty() && needle.find_first_not_of("0123456789.") == std::string::npos;
  for (const auto& name : v.groups) {
    if (!q.group.empty() && name != q.group) continue;
    auto group = table.GetGroup(name);
    if (!group) continue;
    held.push_back(group);
    const auto fields = fieldsOf(name);
    for (const auto& [address, meta] : *group) {
      Entry e{&name, &address, &meta};
      if (!q.trigger.empty() && meta.TriggerID != q.trigger) continue;
      if (!needle.empty() && !matches(e, needle, oidLike, fields)) continue;
      entries.push_back(e);
    }
  }

  std::function<bool(const Entry&, const Entry&)> less;
  if (q.sort == "group") {
    less = [](const Entry& a, const Entry& b) { return *a.group < *b.group; };
  } else if (q.sort == "triggerid") {
    less = [](const Entry& a, const Entry& b) { return lessID(a.meta->TriggerID, b.meta->TriggerID); };
  } else if (q.sort == "description") {
    less = [](const Entry& a, const Entry& b) { return lessFolded(a.meta->Description, b.meta->Description); };
  } else if (q.sort == "host") {
    less = [](const Entry& a, const Entry& b) {
      std::string_view ha = a.meta->Hosts.empty() ? std::string_view() : a.meta->Hosts.front().Name;
      std::string_view hb = b.meta->Hosts.empty() ? std::string_view() : b.meta->Hosts.front().Name;
      return lessFolded(ha, hb);
    };
  } else {
    // As snmpwalk meets them: by sub-identifier, numerically (.2 before
    // .101); "7" and "007", one OID, by their texts.
    std::unordered_map<const ObjectAddress*, agentx::OID> oids;
    oids.reserve(entries.size());
    for (const auto& e : entries) oids.emplace(e.address, e.address->oid(kSuffixField));
    less = [oids = std::move(oids)](const Entry& a, const Entry& b) {
      const auto& oa = oids.at(a.address);
      const auto& ob = oids.at(b.address);
      if (oa != ob) return oa < ob;
      return ObjectAddress::TextOrder{}(*a.address, *b.address);
    };
  }
  if (q.descending) std::stable_sort(entries.begin(), entries.end(), [&less](const Entry& a, const Entry& b) { return less(b, a); });
  else std::stable_sort(entries.begin(), entries.end(), less);

  v.matched = entries.size();
  perPage = std::max<std::size_t>(1, perPage);
  v.pages = std::max<std::size_t>(1, (v.matched + perPage - 1) / perPage);
  v.page = std::min(q.page, v.pages);
  const std::size_t from = (v.page - 1) * perPage;
  const std::size_t to = std::min(v.matched, from + perPage);
  for (std::size_t i = from; i < to; ++i) v.rows.push_back(rowOf(entries[i]));
  return v;
}

std::size_t fetchRowValues(const HandlerContext& ctx, std::vector<ObjectRow>& rows) {
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<std::size_t>> waiting;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    // Severity and state are among the fields a state-only record holds.
    CachedTrigger c = ctx.queryCache.LookupTrigger(r.triggerID, true);
    if (c.record) {
      applyRecord(r, *c.record);
      continue;
    }
    auto& w = waiting[r.triggerID];
    if (w.empty()) missing.push_back(r.triggerID);
    w.push_back(i);
  }
  if (missing.empty()) return 0;
  if (!ctx.triggersByIDs) {
    for (auto& [id, idx] : waiting)
      for (auto i : idx) rows[i].valueError = "no Zabbix connection";
    return 0;
  }
  auto answer = ctx.triggersByIDs(missing);
  if (!answer) {
    for (auto& [id, idx] : waiting)
      for (auto i : idx) rows[i].valueError = answer.error().text();
    return 1;
  }
  for (auto& t : *answer) {
    auto it = waiting.find(t.TriggerID);
    if (it == waiting.end()) continue;
    auto record = std::make_shared<const zabbix::Trigger>(std::move(t));
    ctx.queryCache.PushUnlessFresh(record->TriggerID, record);
    for (auto i : it->second) applyRecord(rows[i], *record);
  }
  for (auto& [id, idx] : waiting)
    for (auto i : idx)
      if (!rows[i].haveValues) rows[i].valueError = "trigger '" + id + "' not found";
  return 1;
}

std::vector<GroupRow> hostGroupRows(const HandlerContext& ctx, const std::map<std::string, std::string>& configured) {
  std::vector<GroupRow> out;
  auto table = ctx.hostgroups.Get();
  for (const auto& [name, suffix] : configured) {
    GroupRow g;
    g.name = name;
    g.suffix = suffix;
    if (auto it = table->find(name); it != table->end()) g.groupID = it->second.ID;
    if (g.groupID.empty()) {
      out.push_back(std::move(g));  // not served: nothing to count
      continue;
    }
    if (HGStatRef cached = ctx.queryCache.GetHGStat(name)) {
      g.stat = *cached;
      g.haveStat = true;
    } else if (auto computed = getHGStat(ctx, name)) {
      auto stat = std::make_shared<const HGStat>(std::move(*computed));
      ctx.queryCache.Push(name, stat);
      g.stat = *stat;
      g.haveStat = true;
    } else {
      g.error = computed.error().text();
    }
    out.push_back(std::move(g));
  }
  return out;
}

ProblemsView problemEntries(const MappingTable& table, std::size_t max) {
  ProblemsView v;
  auto group = table.GetGroup(kProblemGroup);
  if (!group) return v;
  static const std::string name = kProblemGroup;
  v.count = group->size();
  for (const auto& [address, meta] : *group) {
    if (v.rows.size() >= max) break;
    v.rows.push_back(rowOf(Entry{&name, &address, &meta}));
  }
  return v;
}

// ---- rendering ----

namespace {

void renderHealth(Html& h, const HealthView& v) {
  const auto& f = v.figures;
  h.raw("<section id=\"health\"><h2>Health</h2><div class=\"cards\">\n");

  // Zabbix.
  h.raw("<div class=\"card\" id=\"zabbix\"><h3>Zabbix API ");
  if (f.lastCall.method.empty()) h.badge("idle", "NO CALL YET");
  else if (f.lastCall.outcome == zabbix::CallOutcome::kOk) h.badge("ok", "OK");
  else h.badge("bad", "FAILING");
  h.raw("</h3><table>\n");
  h.rowStart("Endpoint").raw("<code>").text(v.zabbixEndpoint).raw("</code>").rowEnd();
  h.row("API version", v.zabbixVersion.empty() ? "unknown" : v.zabbixVersion);
  h.row("Authentication", v.authKind);
  h.rowStart("Last call");
  if (f.lastCall.method.empty()) {
    h.text("none yet");
  } else {
    h.raw("<code>").text(f.lastCall.method).raw("</code> ");
    if (f.lastCall.outcome == zabbix::CallOutcome::kOk) h.badge("ok", "OK");
    else h.badge("bad", outcomeText(f.lastCall.outcome));
    h.raw(" ").text(whenText(f.lastCall.at, v.now));
  }
  h.rowEnd();
  if (!f.lastFailedCall.method.empty()) {
    h.rowStart("Last failed call").raw("<code>").text(f.lastFailedCall.method).raw("</code> ");
    h.badge("warn", outcomeText(f.lastFailedCall.outcome)).raw(" ").text(whenText(f.lastFailedCall.at, v.now)).rowEnd();
  }
  h.raw("</table></div>\n");

  // AgentX.
  std::size_t registered = 0;
  for (const auto& s : v.subtrees) registered += s.registered ? 1 : 0;
  h.raw("<div class=\"card\" id=\"agentx\"><h3>AgentX subtrees ");
  if (registered == v.subtrees.size()) h.badge("ok", "ALL REGISTERED");
  else h.badge("bad", fmt::format("{} OF {} NOT REGISTERED", v.subtrees.size() - registered, v.subtrees.size()));
  h.raw("</h3><table>\n");
  const auto up = std::max({v.startTime, f.lastReconnect, f.lastReopen});
  const auto down = std::max(f.lastLoss, f.lastClose);
  for (const auto& s : v.subtrees) {
    h.rowStart(s.name).raw("<code>").text(s.baseOID).raw("</code> ");
    if (s.registered) h.badge("ok", "REGISTERED").raw(" since ").text(whenText(up, v.now));
    else h.badge("bad", "NOT REGISTERED").raw(" since ").text(whenText(down, v.now));
    h.rowEnd();
  }
  h.rowStart("Master agent").raw("<code>").text(v.agentxSocket).raw("</code>").rowEnd();
  h.row("Connection losses", fmt::format("{} (last: {})", f.connectionLosses, whenText(f.lastLoss, v.now)));
  if (!f.lastConnectError.empty()) {
    h.rowStart("Last connect error");
    if (f.lastConnectFailure > f.lastReconnect) h.badge("bad", "FAILING").raw(" ");
    h.raw("<span class=\"err\">").text(f.lastConnectError).raw("</span> (").text(whenText(f.lastConnectFailure, v.now));
    h.raw(")").rowEnd();
  }
  h.row("Reconnects", fmt::format("{} (last: {})", f.reconnects, whenText(f.lastReconnect, v.now)));
  if (f.sessionCloses > 0) {
    h.row("Sessions closed by the master agent",
          fmt::format("{} (last: {}, {}; opened again: {})", f.sessionCloses, whenText(f.lastClose, v.now),
                      f.lastCloseReason, f.lastReopen >= f.lastClose ? whenText(f.lastReopen, v.now) : "not yet"));
  }
  h.raw("</table></div>\n");

  // Builds.
  h.raw("<div class=\"card\" id=\"builds\"><h3>Mapping-table builds ");
  bool failing = (f.base.runs && !f.base.ok) || (f.problem.runs && !f.problem.ok);
  if (failing) h.badge("bad", "FAILING");
  else if (!f.base.runs) h.badge("warn", "NOT BUILT YET");
  else h.badge("ok", "OK");
  h.raw("</h3><table>\n");
  auto build = [&](const char* label, const HealthFigures::Rebuild& r, std::chrono::nanoseconds interval) {
    h.rowStart(label);
    if (!r.runs) {
      h.badge("warn", "NOT RUN YET");
    } else {
      if (r.ok) h.badge("ok", "OK");
      else h.badge("bad", "FAILED");
      h.raw(" ").text(whenText(r.startedAt, v.now)).text(", took " + spanText(r.took));
      if (!r.ok) h.raw("<br><span class=\"err\">").text(r.error).raw("</span>");
      h.raw("<br>").text(fmt::format("runs: {}, failed: {}", r.runs, r.failures));
    }
    h.raw("<br>next: ");
    if (interval.count() <= 0) h.text("not scheduled");
    else if (!r.runs) h.text("every " + spanText(interval));
    else h.text("about " + whenText(r.startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(interval), v.now));
    h.rowEnd();
  };
  build("Base build", f.base, v.baseInterval);
  build("Problem build", f.problem, v.problemInterval);
  h.rowStart("Table").text(fmt::format("{} entries, built ", v.tableEntries));
  if (v.tableBuildTime <= 0) h.badge("warn", "NOT YET");
  else h.text(whenText(std::chrono::system_clock::time_point(std::chrono::seconds(v.tableBuildTime)), v.now));
  h.rowEnd();
  h.raw("</table></div>\n");

  // Caches.
  std::uint64_t hits = v.queryCache.hits + v.transactionCache.hits, misses = v.queryCache.misses;
  double ratio = hits + misses == 0 ? 0.0 : 100.0 * static_cast<double>(hits) / static_cast<double>(hits + misses);
  h.raw("<div class=\"card\" id=\"caches\"><h3>Caches</h3><table>\n");
  h.row("Query cache", fmt::format("{} hits, {} misses, {} entries", v.queryCache.hits, v.queryCache.misses,
                                   v.queryCache.length));
  h.row("Transaction cache", fmt::format("{} hits, {} misses, {} transactions", v.transactionCache.hits,
                                         v.transactionCache.misses, v.transactions));
  h.row("Hit ratio", fmt::format("{:.2f} %", ratio));
  h.raw("</table></div>\n");

  // Notifications.
  h.raw("<div class=\"card\" id=\"notifications\"><h3>Notifications ");
  if (f.notificationsFailed) h.badge("warn", "FAILURES");
  else h.badge("ok", "OK");
  h.raw("</h3><table>\n");
  h.row("Sent", std::to_string(f.notificationsSent));
  h.rowStart("Failed");
  if (f.notificationsFailed) h.badge("bad", std::to_string(f.notificationsFailed));
  else h.text("0");
  h.rowEnd();
  h.row("Queued", std::to_string(f.notificationsQueued));
  h.row("Dropped from the queue", std::to_string(f.notificationsDropped));
  h.raw("</table></div>\n");

  // Process.
  h.raw("<div class=\"card\" id=\"process\"><h3>Process</h3><table>\n");
  h.row("Uptime", spanText(v.now - v.startTime));
  h.row("Started", utcText(v.startTime));
  h.row("Version", v.version);
  std::string built = v.buildTime;
  if (!built.empty() && built.find_first_not_of("0123456789") == std::string::npos && built.size() < 19)
    built = utcText(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(built))));
  h.row("Build", built);
  h.raw("</table></div>\n");

  h.raw("</div></section>\n");
}

void sortHeader(Html& h, const PageQuery& q, std::string_view key, std::string_view label) {
  bool current = q.sort == key;
  bool desc = current && !q.descending;
  h.raw("<th><a href=\"").text(q.link(key, desc, 1)).raw("\">").text(label);
  if (current) h.raw(q.descending ? " &#9660;" : " &#9650;");
  h.raw("</a></th>");
}

// An error text shared by several rows (Zabbix down, a failed batch) is said
// once for the card; the rows then carry only their badge.
template <typename Row, typename Text>
std::string sharedError(const std::vector<Row>& rows, Text text) {
  std::map<std::string, std::size_t> seen;
  for (const auto& r : rows) {
    const std::string& t = text(r);
    if (!t.empty()) ++seen[t];
  }
  std::string shared;
  std::size_t most = 1;
  for (const auto& [t, n] : seen) {
    if (n > most) shared = t, most = n;
  }
  return shared;
}

void cardError(Html& h, const char* badge, const std::string& error, std::size_t rows) {
  if (error.empty()) return;
  h.raw("<p>").badge("bad", badge).raw(" <span class=\"err\">").text(error).raw("</span>");
  h.text(fmt::format(" ({} rows)", rows)).raw("</p>\n");
}

void stateCell(Html& h, const ObjectRow& r, const std::string& shared) {
  if (!r.haveValues) {
    h.raw("<td>").badge("warn", "NO VALUE");
    if (r.valueError != shared) h.raw(" <span class=\"err\">").text(r.valueError).raw("</span>");
    h.raw("</td>");
    return;
  }
  h.raw("<td>");
  if (r.state == 1) h.badge("warn", "UNKNOWN");
  else if (r.alarm == 1) h.badge("bad", "PROBLEM");
  else h.badge("ok", "OK");
  if (r.status != "0" && !r.status.empty()) h.raw(" ").badge("idle", "DISABLED");
  h.raw("</td>");
}

void renderObjects(Html& h, const ObjectsView& v, const PageQuery& q) {
  h.raw("<section id=\"objects\"><h2>Objects</h2>\n");
  h.raw("<form method=\"get\" action=\"\" role=\"search\"><label>Text <input type=\"search\" name=\"q\" value=\"")
      .text(q.text)
      .raw("\" placeholder=\"host, description, trigger id or OID\"></label> <label>Group <select name=\"group\"><option value=\"\">all</option>");
  for (const auto& g : v.groups) {
    h.raw("<option value=\"").text(g).raw(g == q.group ? "\" selected>" : "\">").text(g).raw("</option>");
  }
  h.raw("</select></label>");
  if (q.sort != "oid") h.raw("<input type=\"hidden\" name=\"sort\" value=\"").text(q.sort).raw("\">");
  if (q.descending) h.raw("<input type=\"hidden\" name=\"order\" value=\"desc\">");
  h.raw("<button type=\"submit\">Filter</button> <a href=\"?\">clear</a></form>\n");

  std::size_t from = v.rows.empty() ? 0 : (v.page - 1) * kRowsPerPage + 1;
  h.raw("<p id=\"count\">").text(fmt::format("{}–{} of {} matching ({} entries in the table)", from,
                                              from + v.rows.size() - (v.rows.empty() ? 0 : 1), v.matched, v.total));
  if (!q.trigger.empty()) h.text(", trigger ").foreign(q.trigger);
  h.text(v.zabbixCalls ? "; severity and state of the rows not in the cache came in one trigger.get"
                       : "; severity and state from the cache");
  h.raw("</p>\n<p class=\"legend\">Each column of a row is served at <code class=\"oid\">base.<var>F</var>.suffix</code>; "
        "trigger fields <var>F</var>: ");
  auto fields = fieldsOf(kDefaultGroup);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) h.raw(", ");
    h.text(fmt::format("{} {}", fields[i], fieldName(fields[i])));
  }
  h.raw("; the problem subtree serves ");
  auto pf = fieldsOf(kProblemGroup);
  for (std::size_t i = 0; i < pf.size(); ++i) h.text((i ? ", " : "") + std::to_string(pf[i]));
  h.raw(". The trigger id opens every column's full OID.</p>\n");

  auto pager = [&] {
    if (v.pages <= 1) return;
    h.raw("<div class=\"pager\">");
    if (v.page > 1) {
      h.raw("<a href=\"").text(q.link(q.sort, q.descending, 1)).raw("\">first</a>");
      h.raw("<a href=\"").text(q.link(q.sort, q.descending, v.page - 1)).raw("\" rel=\"prev\">previous</a>");
    }
    h.raw("<span>").text(fmt::format("page {} of {}", v.page, v.pages)).raw("</span>");
    if (v.page < v.pages) {
      h.raw("<a href=\"").text(q.link(q.sort, q.descending, v.page + 1)).raw("\" rel=\"next\">next</a>");
      h.raw("<a href=\"").text(q.link(q.sort, q.descending, v.pages)).raw("\">last</a>");
    }
    h.raw("</div>\n");
  };
  pager();
  const std::string shared =
      sharedError(v.rows, [](const ObjectRow& r) -> const std::string& { return r.valueError; });
  cardError(h, "NO VALUES", shared,
            static_cast<std::size_t>(std::count_if(v.rows.begin(), v.rows.end(),
                                                   [&](const ObjectRow& r) { return r.valueError == shared; })));
  h.raw("<table class=\"objects\"><thead><tr>");
  sortHeader(h, q, "oid", "OIDs");
  h.raw("<th>Suffix</th>");
  sortHeader(h, q, "group", "Group");
  sortHeader(h, q, "triggerid", "Trigger");
  sortHeader(h, q, "description", "Description");
  sortHeader(h, q, "host", "Host(s)");
  h.raw("<th>Severity</th><th>State</th></tr></thead>\n<tbody>\n");
  for (const auto& r : v.rows) {
    h.raw("<tr class=\"obj\"><td>");
    oidPattern(h, r.base, r.suffix);
    h.raw("</td><td><code>").text(r.suffix).raw("</code></td><td>").text(r.group).raw("<br><code>").text(r.base);
    h.raw("</code></td><td class=\"id\"><a href=\"?trigger=");
    std::string id;
    platform::appendQueryEscaped(id, r.triggerID);
    h.text(id).raw("\">").foreign(r.triggerID).raw("</a></td><td class=\"desc\">").foreign(r.description);
    h.raw("</td><td>");
    hostList(h, r.hosts);
    h.raw("</td><td>");
    if (r.haveValues)
      h.badge(fmt::format("sev{}", std::clamp<std::int64_t>(r.severity, 0, 5)), severityName(r.severity));
    h.raw("</td>");
    stateCell(h, r, shared);
    h.raw("</tr>\n");
  }
  if (v.rows.empty()) h.raw("<tr><td colspan=\"8\">No object matches.</td></tr>\n");
  h.raw("</tbody></table>\n");
  pager();

  if (!q.trigger.empty()) {
    for (const auto& r : v.rows) {
      h.raw("<h3>").text(r.group).raw(": trigger ").foreign(r.triggerID).raw("</h3>\n");
      h.raw("<table class=\"objects details\"><thead><tr><th>Field</th><th>Column</th><th>OID</th></tr></thead><tbody>\n");
      auto address = ObjectAddress::make(r.base, r.suffix);
      for (int f : r.fields) {
        h.raw("<tr><td>").text(std::to_string(f)).raw("</td><td>").text(fieldName(f)).raw("</td><td><code>");
        if (address) h.text(address->text(f));
        h.raw("</code></td></tr>\n");
      }
      h.raw("</tbody></table>\n");
    }
  }
  h.raw("</section>\n");
}

void renderGroups(Html& h, const HealthView& health, const std::vector<GroupRow>& groups) {
  h.raw("<section id=\"hostgroups\"><h2>Host groups</h2>\n");
  if (groups.empty()) {
    h.raw("<p>No host group is configured (SNMP.Hostgroups.Groups).</p></section>\n");
    return;
  }
  h.raw("<p class=\"legend\">Each group is served at <code class=\"oid\">").text(health.hostgroupBaseOID);
  h.raw(".<var>F</var>.suffix</code>; fields: 1 OID suffix, 2 group id, 3 name, 4 disaster, 5 high, 6 average, "
        "7 warning, 8 information, 9 not classified.</p>\n");
  const std::string shared = sharedError(groups, [](const GroupRow& g) -> const std::string& { return g.error; });
  cardError(h, "ERROR", shared,
            static_cast<std::size_t>(
                std::count_if(groups.begin(), groups.end(), [&](const GroupRow& g) { return g.error == shared; })));
  h.raw("<table class=\"objects\"><thead><tr><th>Group</th><th>Suffix</th><th>Group id</th><th>Disaster</th>"
        "<th>High</th><th>Average</th><th>Warning</th><th>Information</th><th>Not classified</th></tr></thead><tbody>\n");
  for (const auto& g : groups) {
    h.raw("<tr><td>").foreign(g.name).raw("</td><td><code>").text(g.suffix).raw("</code></td><td class=\"id\">");
    if (g.groupID.empty()) h.badge("warn", "NOT FOUND IN ZABBIX");
    else h.text(g.groupID);
    h.raw("</td>");
    if (g.haveStat) {
      for (int s = 5; s >= 0; --s) {
        auto n = g.stat.Alarms[static_cast<std::size_t>(s)];
        h.raw("<td>");
        if (n > 0) h.badge(fmt::format("sev{}", s), std::to_string(n));
        else h.text("0");
        h.raw("</td>");
      }
    } else {
      h.raw("<td colspan=\"6\">");
      if (!g.error.empty()) h.badge("bad", "ERROR");
      if (!g.error.empty() && g.error != shared) h.raw(" <span class=\"err\">").text(g.error).raw("</span>");
      h.raw("</td>");
    }
    h.raw("</tr>\n");
  }
  h.raw("</tbody></table></section>\n");
}

void renderProblems(Html& h, const HealthView& health, const ProblemsView& p) {
  h.raw("<section id=\"problems\"><h2>Problems</h2>\n");
  if (!health.problemSubtree) {
    h.raw("<p>No problem subtree is configured (SNMP.ProblemBaseOID).</p></section>\n");
    return;
  }
  h.raw("<p>").text(fmt::format("{} entries in the problem subtree", p.count));
  if (p.count > p.rows.size()) h.text(fmt::format(", the first {} shown", p.rows.size()));
  h.raw("; <a href=\"?group=");
  std::string g;
  platform::appendQueryEscaped(g, kProblemGroup);
  h.text(g).raw("\">all of them in the object list</a>.</p>\n");
  if (p.rows.empty()) return void(h.raw("</section>\n"));
  h.raw("<table class=\"objects\"><thead><tr><th>OIDs</th><th>Trigger</th><th>Description</th><th>Host(s)</th></tr>"
        "</thead><tbody>\n");
  for (const auto& r : p.rows) {
    h.raw("<tr><td>");
    oidPattern(h, r.base, r.suffix);
    h.raw("</td><td class=\"id\">").foreign(r.triggerID).raw("</td><td>").foreign(r.description).raw("</td><td>");
    hostList(h, r.hosts);
    h.raw("</td></tr>\n");
  }
  h.raw("</tbody></table></section>\n");
}

}  // namespace

std::string renderStatusPage(const HealthView& health, const ObjectsView& objects, const PageQuery& q,
                             const std::vector<GroupRow>& groups, const ProblemsView& problems) {
  Html h;
  h.s.reserve(64 * 1024);
  h.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta name=\"referrer\" content=\"no-referrer\"><title>relvane</title>\n");
  h.raw(kStyle);
  h.raw("</head><body><header><h1>relvane</h1><p>").text(health.version.empty() ? "" : "version " + health.version);
  h.text(", up " + spanText(health.now - health.startTime) + ", page made " + utcText(health.now));
  h.raw(" · <a href=\"/debug/maptable\">map as JSON</a></p></header><main>\n");
  renderHealth(h, health);
  renderObjects(h, objects, q);
  renderGroups(h, health, groups);
  renderProblems(h, health, problems);
  h.raw("</main></body></html>\n");
  return std::move(h.s);
}

}  // namespace relvane
