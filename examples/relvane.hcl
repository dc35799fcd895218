# relvane configuration, HCL form. Durations are whole seconds,
# SNMP.TrapTimer milliseconds. See relvane(8).
ZabbixAPI {
  Endpoint = "http://127.0.0.1/zabbix/api_jsonrpc.php"
  User     = "Admin"
  Secret   = "zabbix" # or RELVANE_ZABBIXAPI_SECRET
  Token    = ""       # an API token instead of User/Secret (wins); or RELVANE_ZABBIXAPI_TOKEN
  Timeout  = 10
  PrefetchBatch = 100 # triggers per trigger.get on a miss; 0 or 1 = one at a time
  BuildPageSize = 2000 # triggers per trigger.get of a mapping-table build; 0 = one call
  CAFile   = "" # PEM CAs for an https Endpoint; empty = system store
}

AgentX {
  Net               = "unix"
  Address           = "/var/agentx/master"
  Timeout           = 15
  ReconnectInterval = 1
  AnswerDeadline    = 4 # below snmpd's patience (6 s on its defaults)
}

HTTP {
  Net    = "tcp4"
  Listen = "127.0.0.1:3000"
  # Peers allowed to connect (empty: anyone), e.g. ["192.0.2.10", "127.0.0.1"]
  AllowFrom = []
  # When set, every request needs "Authorization: Bearer <token>"; keep it
  # out of this file with TokenFile (or RELVANE_HTTP_TOKEN)
  Token     = ""
  TokenFile = ""
}

CacheLifeTime = 5
StateDirectory = "/var/lib/relvane"

MappingTable {
  RebuildInterval        = 3600
  ProblemTriggerInterval = 5
  AllowManualRebuild     = true
}

InternalStatus {
  Enabled  = true
  ShowConf = false
  Endpoint = "/debug/vars"
}

SNMP {
  BaseOID               = "1.3.6.1.4.1.3043.7.55"
  ProblemBaseOID        = "1.3.6.1.4.1.3043.8.1.1"
  ProblemMinSeverity    = 2
  ProblemHideAck        = false
  TrapOID               = "1.3.6.1.4.1.3043.0"
  ProblemTrapOID        = "1.3.6.1.4.1.3049.7.55"
  ClearTrapOID          = ""
  OIDSuffixTrapsEnabled = true
  ProblemTrapsEnabled   = true
  TrapTimer             = 0
  NotificationLogSize   = 1000
  HeartbeatInterval     = 0
  StatusBaseOID         = "1.3.6.1.4.1.3043.8.4"

  OIDGroups = [
    { name = "network", baseoid = "1.3.6.1.4.1.3043.7.56" },
  ]

  Hostgroups {
    BaseOID                = "1.3.6.1.4.1.3046.7.55"
    CountUnknown           = false
    CountAcknowledgeStatus = "all"
    Groups = [
      { name = "Linux servers", oidsuffix = "1" },
      { name = "Zabbix servers", oidsuffix = "2" },
    ]
  }
}
