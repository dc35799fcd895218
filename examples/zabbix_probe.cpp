// Logs into a Zabbix server and lists the triggers tagged "OIDSuffix".
//
//   ZABBIX_PASSWORD=... zabbix_probe <api-url> [user] [timeout-seconds]
//
// The password is read from the environment so it never shows in the
// process list, and it is never printed.
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "zabbix/conn.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fmt::print(stderr, "usage: ZABBIX_PASSWORD=... {} <api-url> [user] [timeout-seconds]\n", argv[0]);
    return 2;
  }
  // A peer closing a TLS connection must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const char* password = std::getenv("ZABBIX_PASSWORD");
  if (!password) {
    fmt::print(stderr, "ZABBIX_PASSWORD is not set\n");
    return 2;
  }
  std::string user = argc > 2 ? argv[2] : "Admin";
  long seconds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 10;
  if (seconds <= 0) seconds = 10;

  auto conn = relvane::zabbix::Connection::NewConnection(argv[1], user, password, std::chrono::seconds(seconds));
  if (!conn) {
    fmt::print(stderr, "{}\n", conn.error().text());
    return 1;
  }
  fmt::print("Connected to Zabbix API v{}\n", (*conn)->ZBXVersion());

  auto triggers = (*conn)->GetOIDSuffixTriggers();
  if (!triggers) {
    fmt::print(stderr, "{}\n", triggers.error().text());
    return 1;
  }
  fmt::print("{} triggers tagged OIDSuffix\n", triggers->size());
  for (const auto& t : *triggers) {
    std::string suffix, hosts;
    for (const auto& tag : t.Tags)
      if (tag.Name == "OIDSuffix") suffix = tag.Value;
    for (const auto& h : t.Hosts) hosts += (hosts.empty() ? "" : ",") + h.Hostname;
    fmt::print("{:>8} suffix={:<8} severity={} problem={} hosts={} {:?}\n", t.TriggerID, suffix, t.Severity,
               t.AlarmState, hosts, t.Description);
  }
  return 0;
}
