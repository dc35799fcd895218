// Texts that come from Zabbix cannot split a log line: the rebuilds log the
// API's error texts with their control characters escaped.
#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "relvane/app/daemon.h"
#include "relvane/app/rebuild.h"
#include "support/fake_zabbix.h"
#include "zabbix/conn.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeFault;
using testsupport::FakeZabbix;

TEST(LogEscaping, ZabbixErrorTextsStayOnOneLine) {
  FakeZabbix fake;
  Daemon d;
  d.conf.SNMP.ProblemBaseOID = "1.3.6.1.4.1.99999.2";
  d.initCache();
  auto c = zabbix::Connection::NewConnection(fake.url(), "Admin", "zabbix", 10s);
  ASSERT_TRUE(c) << c.error().text();
  d.connectZabbix(std::move(*c));

  const std::string evil = "bad\nFAKE entry\r\x1b[31m";
  fake.failNext("hostgroup.get", FakeFault::Error(-32500, "Application error.", evil));
  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", evil), 2);
  testing::CapturedLog log;
  (void)rebuildBaseCache(d);
  (void)rebuildProblemCache(d);

  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  int escaped = 0;
  for (const auto& l : lines) {
    // Exactly one line break, at the end.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    if (l.find("bad\\nFAKE entry\\r\\x1b[31m") != std::string::npos) ++escaped;
  }
  EXPECT_GE(escaped, 2) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace relvane
