// The admin's page ("/"): the daemon's health at a glance, the mapped
// triggers with the OIDs of their columns, the host groups and the problem
// subtree, as server-rendered HTML without scripts. It shows what
// "/debug/vars", "/metrics" and "/debug/maptable" show, read from the same
// places, plus the severity and state of the rows on screen, which come
// through the query cache like an SNMP walk's values: the rows that miss it
// are fetched in one "trigger.get". The object list is filtered, sorted and
// paged on the server, so its cost is bounded by the page, not by the table.
//
// Gathering (selectObjects, fetchRowValues, hostGroupRows) is apart from
// the page's description (renderStatusPage), which only arranges what it is
// given into sections, cards and tables; page_view.* writes the markup and
// escapes every text, status_page.css is the style.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "relvane/app/metrics.h"
#include "relvane/serve/session_directory.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/handler_context.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/query_cache.h"
#include "relvane/values/transaction_cache.h"

namespace relvane {

inline constexpr char kStatusHtmlPath[] = "/";
// Rows of one page of the object list.
inline constexpr std::size_t kRowsPerPage = 100;

// What the page's URL asks for. Unknown or bad values fall back to the
// defaults: the page never fails on its query.
struct PageQuery {
  std::string text;       // "q": part of a host name, description, trigger id or OID
  std::string group;      // "group": one mapping-table group; empty: all
  std::string sort = "oid";  // "sort": oid, group, triggerid, description, host
  bool descending = false;   // "order=desc"
  std::size_t page = 1;      // "page", from 1
  std::string trigger;    // "trigger": one trigger's details

  static PageQuery parse(std::string_view rawQuery);
  // The query text of this view with some members changed; "" for none.
  std::string link(std::string_view sortKey, bool desc, std::size_t toPage) const;
};

// One entry of the mapping table as the list shows it.
struct ObjectRow {
  std::string group;
  std::string base;    // the group's base OID text
  std::string suffix;  // the OID suffix text
  std::vector<int> fields;  // the fields served for it, ascending
  std::string triggerID;
  std::string description;
  std::vector<std::string> hosts;
  // Severity and state, from the cache or the batched query.
  bool haveValues = false;
  std::int64_t severity = 0;
  std::int64_t alarm = 0;    // "value": 1 in problem
  std::int64_t state = 0;    // 1: unknown
  std::string status;        // "0": enabled
  std::string valueError;    // why there are no values
};

struct ObjectsView {
  std::int64_t total = 0;    // entries of the whole table
  std::size_t matched = 0;   // entries the filter kept
  std::size_t page = 1, pages = 1;
  std::vector<ObjectRow> rows;  // the page shown
  std::vector<std::string> groups;  // the table's group names
  std::size_t zabbixCalls = 0;  // trigger.get calls this page made
};

// The rows of the page the query asks for, from the table alone (no Zabbix
// call): filtered, sorted (ties keep the table's order) and cut to one page.
ObjectsView selectObjects(const MappingTable& table, const PageQuery& q, std::size_t perPage = kRowsPerPage);

// Severity and state of the rows: a fresh record of the query cache (the
// host-group query's state-only records suffice), else one ctx.triggersByIDs
// call for all the rows that missed; its records go into the query cache.
// Returns the number of calls made (0 or 1).
std::size_t fetchRowValues(const HandlerContext& ctx, std::vector<ObjectRow>& rows);

// A configured host group with its alarm counts (through the query cache,
// else one host-group query, as an SNMP Get of the group's counts).
struct GroupRow {
  std::string name;
  std::string suffix;   // configured OID suffix
  std::string groupID;  // empty: the last base rebuild did not find it
  bool haveStat = false;
  HGStat stat;
  std::string error;
};
std::vector<GroupRow> hostGroupRows(const HandlerContext& ctx, const std::map<std::string, std::string>& configured);

// Everything of the health section, read when the page is asked for.
struct HealthView {
  std::chrono::system_clock::time_point now, startTime;
  std::string version, buildTime;  // VERSION, BUILD_TIME
  std::string zabbixEndpoint;      // without any user or password in it
  std::string zabbixVersion;
  std::string authKind;            // "API token" or "user and password"
  HealthFigures figures;
  struct Subtree {
    std::string name, baseOID;
    bool registered = false;
  };
  std::vector<Subtree> subtrees;
  std::string agentxSocket;        // AgentX.Net and AgentX.Address, "unix:/var/agentx/master"
  std::chrono::nanoseconds baseInterval{}, problemInterval{};
  bool problemSubtree = false;     // SNMP.ProblemBaseOID is set
  QCacheStat queryCache;
  TCacheStat transactionCache;
  std::size_t transactions = 0;
  std::int64_t tableEntries = 0;
  std::int64_t tableBuildTime = 0;  // GetBuildTime
  std::string hostgroupBaseOID;
};

// The problem subtree's entries (at most `max`), and how many there are.
struct ProblemsView {
  std::size_t count = 0;
  std::vector<ObjectRow> rows;
};
ProblemsView problemEntries(const MappingTable& table, std::size_t max);

// The whole page.
std::string renderStatusPage(const HealthView& health, const ObjectsView& objects, const PageQuery& q,
                             const std::vector<GroupRow>& groups, const ProblemsView& problems);

// The header fields of the page: no script may run, no type sniffing.
inline constexpr char kStatusHtmlCSP[] =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace relvane
