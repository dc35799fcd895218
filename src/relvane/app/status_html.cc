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
#include "relvane/app/page_view.h"
#include "relvane/app/status_page_css.h"
#include "platform/url_query.h"
#include "relvane/layout/object_address.h"
#include "relvane/layout/object_layout.h"
#include "relvane/layout/trigger_fields.h"

namespace relvane {
namespace {

const char* const kSeverityNames[] = {"not classified", "information", "warning", "average", "high", "disaster"};

const char* severityName(std::int64_t s) {
  return s >= 0 && s <= 5 ? kSeverityNames[static_cast<std::size_t>(s)] : "unknown";
}

// The name of trigger field F for the legend and the details.
std::string fieldName(int field) {
  const TriggerFieldRow* row = rowOfNumber(field);
  return row ? std::string(row->name) : std::string("?");
}

// The fields every object of the group has, in order.
std::vector<int> fieldsOf(const std::string& group) {
  const FieldPlace place = group == kProblemGroup ? kProblemSubtree : kTriggerSubtree;
  std::vector<int> out;
  for (const auto& row : kTriggerFields)
    if (row.isIn(place) && row.source != FieldSource::kEvent) out.push_back(row.number);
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
  const auto mapping = table.Snapshot();  // the count and the groups of one version
  v.total = mapping->GetElementsCount();
  v.groups = mapping->GroupNames();
  std::vector<MappingTable::GroupRef> held;  // the entries point into these
  std::vector<Entry> entries;
  std::string needle;
  for (char c : q.text) needle += lowerASCII(c);
  const bool oidLike = !needle.empty() && needle.find_first_not_of("0123456789.") == std::string::npos;
  for (const auto& name : v.groups) {
    if (!q.group.empty() && name != q.group) continue;
    auto group = mapping->GetGroup(name);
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

// ---- the page's description ----

namespace {

using page::badge;
using page::br;
using page::code;
using page::error;
using page::foreign;
using page::Inline;
using page::link;
using page::text;

const char* severityClass(std::int64_t s) {
  static const char* const kClasses[] = {"sev0", "sev1", "sev2", "sev3", "sev4", "sev5"};
  return kClasses[std::clamp<std::int64_t>(s, 0, 5)];
}

// A row whose value is one text.
page::Row row(std::string label, std::string value) { return {std::move(label), {text(std::move(value))}}; }

Inline hostList(const std::vector<std::string>& hosts) {
  Inline out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out.push_back(text(", "));
    out.push_back(foreign(hosts[i]));
  }
  return out;
}

page::Span oidOf(const ObjectRow& r) { return page::oidPattern(r.base, "F", r.suffix); }

page::Card zabbixCard(const HealthView& v) {
  const auto& f = v.figures;
  page::Card c{.id = "zabbix", .title = "Zabbix API"};
  if (f.lastCall.method.empty()) c.badge = {badge("idle", "NO CALL YET")};
  else if (f.lastCall.outcome == zabbix::CallOutcome::kOk) c.badge = {badge("ok", "OK")};
  else c.badge = {badge("bad", "FAILING")};
  c.rows.push_back({"Endpoint", {code(v.zabbixEndpoint)}});
  c.rows.push_back(row("API version", v.zabbixVersion.empty() ? "unknown" : v.zabbixVersion));
  c.rows.push_back(row("Authentication", v.authKind));
  if (f.lastCall.method.empty()) {
    c.rows.push_back(row("Last call", "none yet"));
  } else {
    bool ok = f.lastCall.outcome == zabbix::CallOutcome::kOk;
    c.rows.push_back({"Last call",
                      {code(f.lastCall.method), text(" "), ok ? badge("ok", "OK") : badge("bad", outcomeText(f.lastCall.outcome)),
                       text(" " + whenText(f.lastCall.at, v.now))}});
  }
  if (!f.lastFailedCall.method.empty()) {
    c.rows.push_back({"Last failed call",
                      {code(f.lastFailedCall.method), text(" "), badge("warn", outcomeText(f.lastFailedCall.outcome)),
                       text(" " + whenText(f.lastFailedCall.at, v.now))}});
  }
  return c;
}

page::Card agentxCard(const HealthView& v) {
  const auto& f = v.figures;
  std::size_t registered = 0;
  for (const auto& s : v.subtrees) registered += s.registered ? 1 : 0;
  page::Card c{.id = "agentx", .title = "AgentX subtrees"};
  if (registered == v.subtrees.size()) c.badge = {badge("ok", "ALL REGISTERED")};
  else c.badge = {badge("bad", fmt::format("{} OF {} NOT REGISTERED", v.subtrees.size() - registered, v.subtrees.size()))};
  const auto up = std::max({v.startTime, f.lastReconnect, f.lastReopen});
  const auto down = std::max(f.lastLoss, f.lastClose);
  for (const auto& s : v.subtrees) {
    c.rows.push_back({s.name,
                      {code(s.baseOID), text(" "), s.registered ? badge("ok", "REGISTERED") : badge("bad", "NOT REGISTERED"),
                       text(" since " + whenText(s.registered ? up : down, v.now))}});
  }
  c.rows.push_back({"Master agent", {code(v.agentxSocket)}});
  c.rows.push_back(row("Connection losses", fmt::format("{} (last: {})", f.connectionLosses, whenText(f.lastLoss, v.now))));
  if (!f.lastConnectError.empty()) {
    Inline value;
    if (f.lastConnectFailure > f.lastReconnect) value = {badge("bad", "FAILING"), text(" ")};
    value.push_back(error(f.lastConnectError));
    value.push_back(text(" (" + whenText(f.lastConnectFailure, v.now) + ")"));
    c.rows.push_back({"Last connect error", std::move(value)});
  }
  c.rows.push_back(row("Reconnects", fmt::format("{} (last: {})", f.reconnects, whenText(f.lastReconnect, v.now))));
  if (f.sessionCloses > 0) {
    c.rows.push_back(row("Sessions closed by the master agent",
                         fmt::format("{} (last: {}, {}; opened again: {})", f.sessionCloses, whenText(f.lastClose, v.now),
                                     f.lastCloseReason,
                                     f.lastReopen >= f.lastClose ? whenText(f.lastReopen, v.now) : "not yet")));
  }
  return c;
}

Inline buildValue(const HealthFigures::Rebuild& r, std::chrono::nanoseconds interval,
                  std::chrono::system_clock::time_point now) {
  Inline out;
  if (!r.runs) {
    out.push_back(badge("warn", "NOT RUN YET"));
  } else {
    out.push_back(r.ok ? badge("ok", "OK") : badge("bad", "FAILED"));
    out.push_back(text(" " + whenText(r.startedAt, now) + ", took " + spanText(r.took)));
    if (!r.ok) out.insert(out.end(), {br(), error(r.error)});
    out.insert(out.end(), {br(), text(fmt::format("runs: {}, failed: {}", r.runs, r.failures))});
  }
  out.push_back(br());
  if (interval.count() <= 0) out.push_back(text("next: not scheduled"));
  else if (!r.runs) out.push_back(text("next: every " + spanText(interval)));
  else
    out.push_back(text("next: about " +
                       whenText(r.startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(interval), now)));
  return out;
}

page::Card buildsCard(const HealthView& v) {
  const auto& f = v.figures;
  page::Card c{.id = "builds", .title = "Mapping-table builds"};
  bool failing = (f.base.runs && !f.base.ok) || (f.problem.runs && !f.problem.ok);
  if (failing) c.badge = {badge("bad", "FAILING")};
  else if (!f.base.runs) c.badge = {badge("warn", "NOT BUILT YET")};
  else c.badge = {badge("ok", "OK")};
  c.rows.push_back({"Base build", buildValue(f.base, v.baseInterval, v.now)});
  c.rows.push_back({"Problem build", buildValue(f.problem, v.problemInterval, v.now)});
  Inline table{text(fmt::format("{} entries, built ", v.tableEntries))};
  if (v.tableBuildTime <= 0) table.push_back(badge("warn", "NOT YET"));
  else table.push_back(text(whenText(std::chrono::system_clock::time_point(std::chrono::seconds(v.tableBuildTime)), v.now)));
  c.rows.push_back({"Table", std::move(table)});
  return c;
}

page::Card cachesCard(const HealthView& v) {
  std::uint64_t hits = v.queryCache.hits + v.transactionCache.hits, misses = v.queryCache.misses;
  double ratio = hits + misses == 0 ? 0.0 : 100.0 * static_cast<double>(hits) / static_cast<double>(hits + misses);
  return {.id = "caches",
          .title = "Caches",
          .rows = {row("Query cache", fmt::format("{} hits, {} misses, {} entries", v.queryCache.hits,
                                                  v.queryCache.misses, v.queryCache.length)),
                   row("Transaction cache", fmt::format("{} hits, {} misses, {} transactions", v.transactionCache.hits,
                                                        v.transactionCache.misses, v.transactions)),
                   row("Hit ratio", fmt::format("{:.2f} %", ratio))}};
}

page::Card notificationsCard(const HealthView& v) {
  const auto& f = v.figures;
  const bool failures = f.notificationsFailed > 0;
  return {.id = "notifications",
          .title = "Notifications",
          .badge = {failures ? badge("warn", "FAILURES") : badge("ok", "OK")},
          .rows = {row("Sent", std::to_string(f.notificationsSent)),
                   {"Failed", {failures ? badge("bad", std::to_string(f.notificationsFailed)) : text("0")}},
                   row("Queued", std::to_string(f.notificationsQueued)),
                   row("Dropped from the queue", std::to_string(f.notificationsDropped))}};
}

page::Card processCard(const HealthView& v) {
  std::string built = v.buildTime;
  if (!built.empty() && built.find_first_not_of("0123456789") == std::string::npos && built.size() < 19)
    built = utcText(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(built))));
  return {.id = "process",
          .title = "Process",
          .rows = {row("Uptime", spanText(v.now - v.startTime)), row("Started", utcText(v.startTime)),
                   row("Version", v.version), row("Build", built)}};
}

page::Section healthSection(const HealthView& v) {
  return {"health", "Health",
          {page::Cards{{zabbixCard(v), agentxCard(v), buildsCard(v), cachesCard(v), notificationsCard(v), processCard(v)}}}};
}

Inline sortHeader(const PageQuery& q, std::string_view key, std::string label) {
  bool current = q.sort == key;
  if (current) label += q.descending ? " \u25BC" : " \u25B2";
  return {link(q.link(key, current && !q.descending, 1), {text(std::move(label))})};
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

void cardError(std::vector<page::Block>& blocks, const char* word, const std::string& err, std::size_t rows) {
  if (err.empty()) return;
  blocks.push_back(page::Paragraph{{badge("bad", word), text(" "), error(err), text(fmt::format(" ({} rows)", rows))}});
}

page::Cell stateCell(const ObjectRow& r, const std::string& shared) {
  if (!r.haveValues) {
    Inline c{badge("warn", "NO VALUE")};
    if (r.valueError != shared) c.insert(c.end(), {text(" "), error(r.valueError)});
    return {c};
  }
  Inline c;
  if (r.state == 1) c.push_back(badge("warn", "UNKNOWN"));
  else if (r.alarm == 1) c.push_back(badge("bad", "PROBLEM"));
  else c.push_back(badge("ok", "OK"));
  if (r.status != "0" && !r.status.empty()) c.insert(c.end(), {text(" "), badge("idle", "DISABLED")});
  return {c};
}

page::Bar pager(const ObjectsView& v, const PageQuery& q) {
  page::Bar b{.cls = "pager"};
  if (v.page > 1) {
    b.items.push_back(link(q.link(q.sort, q.descending, 1), {text("first")}));
    b.items.push_back(link(q.link(q.sort, q.descending, v.page - 1), {text("previous")}, "prev"));
  }
  b.items.push_back(text(fmt::format("page {} of {}", v.page, v.pages)));
  if (v.page < v.pages) {
    b.items.push_back(link(q.link(q.sort, q.descending, v.page + 1), {text("next")}, "next"));
    b.items.push_back(link(q.link(q.sort, q.descending, v.pages), {text("last")}));
  }
  return b;
}

std::string queryValue(std::string_view s) {
  std::string out;
  platform::appendQueryEscaped(out, s);
  return out;
}

page::Section objectsSection(const ObjectsView& v, const PageQuery& q) {
  page::Section s{"objects", "Objects", {}};
  page::Form form{.role = "search"};
  form.fields.push_back(page::Form::Search{"Text", "q", q.text, "host, description, trigger id or OID"});
  form.fields.push_back(text(" "));
  page::Form::Select group{"Group", "group", {{"", "all"}}};
  for (const auto& g : v.groups) group.options.push_back({g, g, g == q.group});
  form.fields.push_back(std::move(group));
  if (q.sort != "oid") form.fields.push_back(page::Form::Hidden{"sort", q.sort});
  if (q.descending) form.fields.push_back(page::Form::Hidden{"order", "desc"});
  form.fields.push_back(page::Form::Submit{"Filter"});
  form.fields.push_back(text(" "));
  form.fields.push_back(link("?", {text("clear")}));
  s.blocks.push_back(std::move(form));

  std::size_t from = v.rows.empty() ? 0 : (v.page - 1) * kRowsPerPage + 1;
  Inline count{text(fmt::format("{}–{} of {} matching ({} entries in the table)", from,
                                from + v.rows.size() - (v.rows.empty() ? 0 : 1), v.matched, v.total))};
  if (!q.trigger.empty()) count.insert(count.end(), {text(", trigger "), foreign(q.trigger)});
  count.push_back(text(v.zabbixCalls ? "; severity and state of the rows not in the cache came in one trigger.get"
                                     : "; severity and state from the cache"));
  s.blocks.push_back(page::Paragraph{std::move(count), "count"});

  Inline legend{text("Each column of a row is served at "), page::oidPattern("base", "F", "suffix"),
                text("; trigger fields "), page::var("F"), text(": ")};
  std::string names;
  auto fields = fieldsOf(kDefaultGroup);
  for (std::size_t i = 0; i < fields.size(); ++i) names += fmt::format("{}{} {}", i ? ", " : "", fields[i], fieldName(fields[i]));
  names += "; the problem subtree serves ";
  auto pf = fieldsOf(kProblemGroup);
  for (std::size_t i = 0; i < pf.size(); ++i) names += (i ? ", " : "") + std::to_string(pf[i]);
  // The event's fields come from the problem build, not from a record.
  std::string eventFields;
  for (const auto& row : kTriggerFields) {
    if (row.isIn(kProblemSubtree) && row.source == FieldSource::kEvent)
      eventFields += fmt::format("{}{} {}", eventFields.empty() ? "" : ", ", row.number, row.name);
  }
  if (!eventFields.empty()) names += ", and from the open problem's event " + eventFields;
  names += ". The trigger id opens every column's full OID.";
  legend.push_back(text(std::move(names)));
  s.blocks.push_back(page::Paragraph{std::move(legend), "", "legend"});

  if (v.pages > 1) s.blocks.push_back(pager(v, q));
  const std::string shared =
      sharedError(v.rows, [](const ObjectRow& r) -> const std::string& { return r.valueError; });
  cardError(s.blocks, "NO VALUES", shared,
            static_cast<std::size_t>(std::count_if(v.rows.begin(), v.rows.end(),
                                                   [&](const ObjectRow& r) { return r.valueError == shared; })));
  page::Table table{.cls = "objects",
                    .head = {sortHeader(q, "oid", "OIDs"), {text("Suffix")}, sortHeader(q, "group", "Group"),
                             sortHeader(q, "triggerid", "Trigger"), sortHeader(q, "description", "Description"),
                             sortHeader(q, "host", "Host(s)"), {text("Severity")}, {text("State")}}};
  for (const auto& r : v.rows) {
    page::TableRow tr{.cls = "obj"};
    tr.cells.push_back({{oidOf(r)}});
    tr.cells.push_back({{code(r.suffix)}});
    tr.cells.push_back({{text(r.group), br(), code(r.base)}});
    tr.cells.push_back({{link("?trigger=" + queryValue(r.triggerID), {foreign(r.triggerID)})}, "id"});
    tr.cells.push_back({{foreign(r.description)}, "desc"});
    tr.cells.push_back({hostList(r.hosts)});
    page::Cell severity;
    if (r.haveValues) severity.content = {badge(severityClass(r.severity), severityName(r.severity))};
    tr.cells.push_back(std::move(severity));
    tr.cells.push_back(stateCell(r, shared));
    table.rows.push_back(std::move(tr));
  }
  if (v.rows.empty()) table.rows.push_back({.cells = {{{text("No object matches.")}, "", 8}}});
  s.blocks.push_back(std::move(table));
  if (v.pages > 1) s.blocks.push_back(pager(v, q));

  if (!q.trigger.empty()) {
    for (const auto& r : v.rows) {
      s.blocks.push_back(page::Heading{{text(r.group + ": trigger "), foreign(r.triggerID)}});
      page::Table details{.cls = "objects details", .head = {{text("Field")}, {text("Column")}, {text("OID")}}};
      auto address = ObjectAddress::make(r.base, r.suffix);
      for (int f : r.fields)
        details.rows.push_back(
            {.cells = {{{text(std::to_string(f))}}, {{text(fieldName(f))}}, {{code(address ? address->text(f) : "")}}}});
      s.blocks.push_back(std::move(details));
    }
  }
  return s;
}

page::Section groupsSection(const HealthView& health, const std::vector<GroupRow>& groups) {
  page::Section s{"hostgroups", "Host groups", {}};
  if (groups.empty()) {
    s.blocks.push_back(page::Paragraph{{text("No host group is configured (SNMP.Hostgroups.Groups).")}});
    return s;
  }
  s.blocks.push_back(page::Paragraph{{text("Each group is served at "), page::oidPattern(health.hostgroupBaseOID, "F", "suffix"),
                                      text("; fields: 1 OID suffix, 2 group id, 3 name, 4 disaster, 5 high, 6 average, "
                                           "7 warning, 8 information, 9 not classified.")},
                                     "",
                                     "legend"});
  const std::string shared = sharedError(groups, [](const GroupRow& g) -> const std::string& { return g.error; });
  cardError(s.blocks, "ERROR", shared,
            static_cast<std::size_t>(
                std::count_if(groups.begin(), groups.end(), [&](const GroupRow& g) { return g.error == shared; })));
  page::Table table{.cls = "objects", .head = {}};
  for (const char* h : {"Group", "Suffix", "Group id", "Disaster", "High", "Average", "Warning", "Information",
                        "Not classified"})
    table.head.push_back({text(h)});
  for (const auto& g : groups) {
    page::TableRow tr;
    tr.cells.push_back({{foreign(g.name)}});
    tr.cells.push_back({{code(g.suffix)}});
    tr.cells.push_back({{g.groupID.empty() ? badge("warn", "NOT FOUND IN ZABBIX") : text(g.groupID)}, "id"});
    if (g.haveStat) {
      for (int sev = 5; sev >= 0; --sev) {
        auto n = g.stat.Alarms[static_cast<std::size_t>(sev)];
        tr.cells.push_back({{n > 0 ? badge(severityClass(sev), std::to_string(n)) : text("0")}});
      }
    } else {
      page::Cell c{.colspan = 6};
      if (!g.error.empty()) c.content.push_back(badge("bad", "ERROR"));
      if (!g.error.empty() && g.error != shared) c.content.insert(c.content.end(), {text(" "), error(g.error)});
      tr.cells.push_back(std::move(c));
    }
    table.rows.push_back(std::move(tr));
  }
  s.blocks.push_back(std::move(table));
  return s;
}

page::Section problemsSection(const HealthView& health, const ProblemsView& p) {
  page::Section s{"problems", "Problems", {}};
  if (!health.problemSubtree) {
    s.blocks.push_back(page::Paragraph{{text("No problem subtree is configured (SNMP.ProblemBaseOID).")}});
    return s;
  }
  std::string said = fmt::format("{} entries in the problem subtree", p.count);
  if (p.count > p.rows.size()) said += fmt::format(", the first {} shown", p.rows.size());
  s.blocks.push_back(page::Paragraph{
      {text(said + "; "), link("?group=" + queryValue(kProblemGroup), {text("all of them in the object list")}),
       text(".")}});
  if (p.rows.empty()) return s;
  page::Table table{.cls = "objects",
                    .head = {{text("OIDs")}, {text("Trigger")}, {text("Description")}, {text("Host(s)")}}};
  for (const auto& r : p.rows)
    table.rows.push_back(
        {.cells = {{{oidOf(r)}}, {{foreign(r.triggerID)}, "id"}, {{foreign(r.description)}}, {hostList(r.hosts)}}});
  s.blocks.push_back(std::move(table));
  return s;
}

}  // namespace

std::string renderStatusPage(const HealthView& health, const ObjectsView& objects, const PageQuery& q,
                             const std::vector<GroupRow>& groups, const ProblemsView& problems) {
  page::Page p{.title = "relvane", .style = kStatusPageCSS};
  p.banner = {text((health.version.empty() ? "" : "version " + health.version) + ", up " +
                   spanText(health.now - health.startTime) + ", page made " + utcText(health.now)),
              text(" · "), link("/debug/maptable", {text("map as JSON")})};
  p.sections = {healthSection(health), objectsSection(objects, q), groupsSection(health, groups),
                problemsSection(health, problems)};
  return page::render(p);
}

}  // namespace relvane
