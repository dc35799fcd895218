// The one configuration record, filled once at start-up by loadConf and
// read by every thread without locks afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/config/loader.h"
#include "platform/error.h"

namespace relvane {

using Duration = std::chrono::nanoseconds;

struct Snmp {
  std::string BaseOID;
  std::string TrapOID;
  std::string ProblemTrapOID;
  // snmpTrapOID.0 of recoveries; empty: SNMP.TrapOID, as every other one.
  std::string ClearTrapOID;
  std::string ProblemBaseOID;
  std::int64_t ProblemMinSeverity = 0;
  bool ProblemHideAck = false;
  std::string ProblemTagFilter;
  std::int64_t TrapTimer = 0;  // milliseconds
  std::map<std::string, std::string> OIDGroups;  // group name -> base OID
  struct {
    bool CountUnknown = false;
    std::string CountAcknowledgeStatus;
    std::string BaseOID;
    std::map<std::string, std::string> Groups;  // host-group name -> OID suffix
  } Hostgroups;
  bool ProblemTrapsEnabled = false;
  bool OIDSuffixTrapsEnabled = false;
  // The last notifications kept in the notification log (0: none, the
  // numbers go on all the same).
  std::int64_t NotificationLogSize = 1000;
  // Between heartbeat notifications; zero: none.
  std::chrono::nanoseconds HeartbeatInterval{};
  // The status subtree: the daemon's own health and the notification log.
  std::string StatusBaseOID;
};

// Where the notification numbers and log are kept when StateDirectory is
// left at its default; a daemon that cannot use it keeps them in memory.
inline constexpr char kDefaultStateDirectory[] = "/var/lib/relvane";
// The largest SNMP.NotificationLogSize accepted.
inline constexpr std::int64_t kMaxNotificationLogSize = 1000000;

struct Configuration {
  struct {
    std::string Address;
    std::string Net;
    Duration ReconnectInterval{};
    Duration Timeout{};
    // How long an SNMP request may wait for Zabbix before it is answered
    // with an error; 0: as long as the Zabbix call lasts.
    Duration AnswerDeadline{};
  } AgentX;
  struct {
    std::string Net;
    std::string Listen;
    // Peer addresses and CIDR blocks allowed to connect; empty: anyone.
    // Checked against the TCP peer only, never a forwarding header.
    std::vector<std::string> AllowFrom;
    // When set, every request needs "Authorization: Bearer <Token>". After
    // loading it holds the token of TokenFile when that is set instead.
    std::string Token;
    std::string TokenFile;
  } HTTP;
  std::string ConfigFile;
  // Where the notification numbers and log live across restarts.
  std::string StateDirectory;
  Duration CacheLifeTime{};
  struct {
    Duration RebuildInterval{};
    Duration ProblemTriggerInterval{};
    bool AllowManualRebuild = false;
  } MappingTable;
  struct {
    bool Enabled = false;
    bool ShowConf = false;
    std::string Endpoint;
  } InternalStatus;
  Snmp SNMP;
  struct {
    std::string Secret;
    // An API token; when set it is used instead of User and Secret.
    std::string Token;
    Duration Timeout{};
    std::string Endpoint;
    std::string User;
    // Triggers per "trigger.get" when a value misses both caches: the one
    // asked for and the next ones of its subtree; 0 or 1 fetch one at a time.
    // The default, 100, keeps a walk of many triggers within CacheLifeTime.
    std::int64_t PrefetchBatch = 100;
    // Triggers per "trigger.get" when the mapping table is built: the ids
    // come first, then the records in pages of this size, so no call grows
    // with the table; 0 reads each list in one call.
    std::int64_t BuildPageSize = 2000;
    // PEM file of the CAs trusted for an https Endpoint instead of the
    // system store; empty: the system store.
    std::string CAFile;
  } ZabbixAPI;
};

// The largest ZabbixAPI.PrefetchBatch accepted.
inline constexpr std::int64_t kMaxPrefetchBatch = 1000;
// The largest ZabbixAPI.BuildPageSize accepted.
inline constexpr std::int64_t kMaxBuildPageSize = 100000;

// Where an installed configuration is looked for after the working
// directory.
inline constexpr std::string_view kSystemConfigDir = "/etc/zabbix/";

// Finds, reads, fills and validates the configuration: the file named by
// path (searched in the working directory, then /etc/zabbix/, unless path has
// a directory part), defaults for every key, RELVANE_* environment overrides
// (TELMIR_* still read).
// A file of exactly the name given is read when one exists; otherwise the
// base name with each supported type.
Result<Configuration> loadConf(const std::string& path);

// The same with the working directory, the environment and the system
// directory supplied.
struct LoadOptions {
  std::filesystem::path workDir;
  platform::config::EnvLookup env;
  std::string systemDir = std::string(kSystemConfigDir);
};
Result<Configuration> loadConf(const std::string& path, const LoadOptions& options);

// Installs the default of every key, the RELVANE_ environment prefix (and
// the older TELMIR_) and automatic environment lookup.
void setConfigDefaults(platform::config::Loader& loader);

// Fills the record from the loader by the table of keys (keys.h): booleans,
// text, durations (whole seconds), integers, then the list keys. The first
// wrong value gives the error.
Result<Configuration> setConfigFields(const platform::config::Loader& loader);

// Checks the loaded record: each key's check in the order of the table, then
// the rules that join keys. The first failing rule gives the error.
Status validateConf(const Configuration& conf);

// A token travels in an HTTP header as one word: visible ASCII only.
bool isHeaderWord(std::string_view token);

// ZabbixAPI.CAFile can be read and holds at least one PEM certificate.
Status checkCAFile(const std::string& path);

// SNMP.Hostgroups.CountAcknowledgeStatus is one of the accepted words.
Status validateCountAck(const std::string& status);

// The first non-empty text that occurs a second time gives the error.
Status checkOIDUniques(const std::vector<std::string>& oids);

// Reads HTTP.TokenFile into HTTP.Token (surrounding white space dropped:
// files end with a newline). Setting both keys, an unreadable file and an
// empty one are errors.
Status loadTokenFile(Configuration& conf);

// The record as compact JSON for the status page; Secret, both tokens and
// User left out.
std::string configurationJSON(const Configuration& conf);

}  // namespace relvane
