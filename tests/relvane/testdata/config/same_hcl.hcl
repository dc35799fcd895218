# relvane configuration
CacheLifeTime = 9

InternalStatus {
  Enabled  = false
  ShowConf = false
  Endpoint = "/status"
}

MappingTable {
  AllowManualRebuild     = false
  RebuildInterval        = 600.7
  ProblemTriggerInterval = 30
}

HTTP {
  Net    = "tcp"
  Listen = " 0.0.0.0:3001 "
  AllowFrom = ["192.0.2.10", " 2001:db8::/32 ", "10.1.0.0/16"]
  token = "t0ken-abc"
}

AgentX {
  Address           = "localhost:705"
  Net               = "tcp"
  Timeout           = 20
  ReconnectInterval = 3
  AnswerDeadline = 2
}

zabbixapi {
  endpoint = "https://zabbix.example.org/api_jsonrpc.php"
  user     = "relvane"
  secret   = " s3cret pw "
  timeout  = 4
  PrefetchBatch = 50
}

SNMP {
  BaseOID               = "1.3.6.1.4.1.3043.7.60"
  TrapOID               = "1.3.6.1.4.1.3043.0.1"
  ProblemTrapOID        = "1.3.6.1.4.1.3049.7.60"
  ProblemBaseOID        = "1.3.6.1.4.1.3043.7.61"
  ProblemMinSeverity    = 2
  ProblemHideAck        = true
  ProblemTagFilter      = <<-EOT
    snmp
    EOT
  TrapTimer             = 1500
  ProblemTrapsEnabled   = true
  OIDSuffixTrapsEnabled = true

  OIDGroups = [
    { name = "servers", baseoid = "1.3.6.1.4.1.3043.7.99" },
    { Name = "network", BaseOID = "1.3.6.1.4.1.3043.7.63" },
    { NAME = " servers ", BASEOID = "1.3.6.1.4.1.3043.7.62" },
  ]

  Hostgroups {
    CountUnknown           = true
    CountAcknowledgeStatus = "unacknowledged"
    BaseOID                = "1.3.6.1.4.1.3046.7.60"
    Groups = [
      {
        name      = "Linux servers"
        oidsuffix = "1"
      },
      {
        Name      = "Network <core>"
        OIDSuffix = "-2"
      }
    ]
  }
}
