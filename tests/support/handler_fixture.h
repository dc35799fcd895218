// The value handlers' world for a test: a fake clock, both caches, a mapping
// table, a host-group table, and fake Zabbix queries that count their calls.
// The handler debug log is on and captured.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "relvane/values/debug.h"
#include "relvane/values/handler_context.h"

namespace relvane::testing {

class HandlerFixture : public ::testing::Test {
 protected:

  void SetUp() override { setDebugEnabled(true); }
  void TearDown() override { setDebugEnabled(false); }

  // Answers of the fake trigger query by id; an id not here is not found.
  void addTrigger(zabbix::Trigger t) {
    std::string id = t.TriggerID;  // the key is taken before t is moved
    triggers.insert_or_assign(std::move(id), std::move(t));
  }

  FakeClock clock;
  QCache queryCache{std::chrono::seconds(60), clock.fn()};
  TCache transactionCache{2};
  MappingTable table;
  HostgroupTable hostgroups;
  CapturedLog log;

  // The fakes may be called from several threads at once.
  std::mutex fakeMu;
  std::map<std::string, Result<zabbix::Trigger>> triggers;
  std::vector<std::string> triggerCalls;

  Result<std::vector<zabbix::Trigger>> groupAnswer = std::vector<zabbix::Trigger>{};
  struct GroupCall {
    bool countUnknown;
    std::string ackStatus;
    std::string group;
  };
  std::vector<GroupCall> groupCalls;

  HandlerContext ctx{
      queryCache,
      transactionCache,
      table,
      hostgroups,
      true,
      "unacknowledged",
      [this](const std::string& id) -> Result<zabbix::Trigger> {
        std::lock_guard lock(fakeMu);
        triggerCalls.push_back(id);
        auto it = triggers.find(id);
        if (it == triggers.end()) return fail(Error("trigger '" + id + "' not found", ErrorKind::kNotFound));
        return it->second;
      },
      [this](bool countUnknown, const std::string& ack,
             const std::string& group) -> Result<std::vector<zabbix::Trigger>> {
        std::lock_guard lock(fakeMu);
        groupCalls.push_back({countUnknown, ack, group});
        return groupAnswer;
      },
  };
};

}  // namespace relvane::testing
