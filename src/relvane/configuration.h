// The one configuration record, filled once at start-up by loadConf and
// read by every thread without locks afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/error.h"

namespace relvane {

using Duration = std::chrono::nanoseconds;

struct Snmp {
  std::string BaseOID;
  std::string TrapOID;
  std::string ProblemTrapOID;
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
};

struct Configuration {
  struct {
    std::string Address;
    std::string Net;
    Duration ReconnectInterval{};
    Duration Timeout{};
  } AgentX;
  struct {
    std::string Net;
    std::string Listen;
  } HTTP;
  std::string ConfigFile;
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
    Duration Timeout{};
    std::string Endpoint;
    std::string User;
  } ZabbixAPI;
};

// Finds, reads, fills and validates the configuration (see configuration.cc).
Result<Configuration> loadConf(const std::string& path);

// Checks the loaded record; the first failing rule gives the error.
Status validateConf(const Configuration& conf);

// The record as compact JSON for the status page; Secret and User left out.
std::string configurationJSON(const Configuration& conf);

}  // namespace relvane
