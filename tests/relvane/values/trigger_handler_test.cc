#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "support/handler_fixture.h"
#include "relvane/values/trigger_values.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

zabbix::Trigger sample() {
  zabbix::Trigger t;
  t.TriggerID = "4294967297";  // 2^32 + 1
  t.Description = "CPU <high>";
  t.Status = "0";
  t.Expression = "{100}>5";
  t.AlarmState = 1;
  t.LastChange = 6000000000;  // beyond 32 bits
  t.Severity = 4;
  t.State = 1;
  t.Hosts = {{"10", "web1"}, {"11", "db1"}};
  return t;
}

class TriggerHandler : public testing::HandlerFixture {};

TEST_F(TriggerHandler, Params) {
  addTrigger(sample());
  using enum TriggerField;
  struct Case {
    TriggerField field;
    Value want;
  };
  const Case cases[] = {
      {kTriggerID, Value::integer(1)},
      {kExpression, Value::text("{100}>5")},
      {kDescription, Value::text("CPU <high>")},
      {kPriority, Value::integer(4)},
      {kState, Value::integer(1)},
      {kStatus, Value::integer(1)},
      {kValue, Value::integer(1)},
      {kLastChange, Value::integer(static_cast<std::int32_t>(6000000000 - 4294967296))},
      {kHostname, Value::text("web1,db1")},
      // The whole id, and a time that does not fit 32 bits has no value.
      {kTriggerIDText, Value::text("4294967297")},
      {kLastChangeUnsigned, Value::none()},
  };
  // Every field the record answers, each once.
  std::size_t fromRecord = 0;
  for (const auto& row : kTriggerFields) fromRecord += row.source == FieldSource::kTrigger ? 1 : 0;
  ASSERT_EQ(std::size(cases), fromRecord);
  for (const auto& c : cases) {
    const std::string_view param = rowOf(c.field).name;
    ASSERT_EQ(rowOf(c.field).source, FieldSource::kTrigger) << param;
    Value v = createTriggerHandler(ctx, "4294967297", c.field)("1.1");
    if (c.want.isNone()) {
      ASSERT_TRUE(v.isError()) << param;
      EXPECT_EQ(v.asError().kind(), ErrorKind::kConversion) << param;
      continue;
    }
    ASSERT_EQ(v.isInteger(), c.want.isInteger()) << param;
    ASSERT_EQ(v.isText(), c.want.isText()) << param;
    if (v.isInteger()) {
      EXPECT_EQ(v.asInteger(), c.want.asInteger()) << param;
    } else {
      EXPECT_EQ(v.asText(), c.want.asText()) << param;
    }
  }
  EXPECT_EQ(triggerCalls.size(), 1u);
}

// A field is named by its enumerator or by a literal checked while
// compiling, never by a text made at run time (which once answered
// "unknown param").
template <class P>
concept NamesAField = requires(const HandlerContext& c, P p) { createTriggerHandler(c, std::string(), p); };
static_assert(NamesAField<TriggerField>);
static_assert(!NamesAField<std::string>);
static_assert(!NamesAField<std::string_view>);

// Each field's value is of the SNMP type its row gives, and the field of
// the other source answers an error rather than a value.
TEST_F(TriggerHandler, ValuesAreOfTheRowsType) {
  zabbix::Trigger t = sample();
  t.LastChange = 1700000000;  // fits every column
  ProblemEvent event{"9000000000000000001", 1700000001, 5, true};
  for (const auto& row : kTriggerFields) {
    SCOPED_TRACE(row.name);
    if (row.source == FieldSource::kAddress) continue;
    Value v = row.source == FieldSource::kTrigger ? triggerFieldValue(t, row.field) : eventFieldValue(event, row.field);
    Value other = row.source == FieldSource::kTrigger ? eventFieldValue(event, row.field) : triggerFieldValue(t, row.field);
    EXPECT_TRUE(other.isError());
    switch (row.type) {
      case SnmpType::kInteger32: EXPECT_TRUE(v.isInteger()); break;
      case SnmpType::kOctetString: EXPECT_TRUE(v.isText()); break;
      case SnmpType::kUnsigned32: EXPECT_TRUE(v.isGauge32()); break;
    }
  }
  EXPECT_TRUE(triggerFieldValue(t, TriggerField::kOIDSuffix).isError());
  EXPECT_TRUE(eventFieldValue(event, TriggerField::kOIDSuffix).isError());
}

// A handler of a registry's shared block answers, and logs, as one made on
// its own.
TEST_F(TriggerHandler, SharedBlockAnswersAsAHandlerOfItsOwn) {
  addTrigger(sample());
  auto ids = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"7", "4294967297"});
  TriggerHandlers block(ctx, ids, 0);
  int n = 0;
  for (const auto& row : kTriggerFields) {
    if (row.source != FieldSource::kTrigger) continue;
    SCOPED_TRACE(row.name);
    const std::string key = "5." + std::to_string(++n);
    Value own = createTriggerHandler(ctx, "4294967297", row.field)(key);
    log.clear();
    Value shared = block.handler(1, row.field)(key);
    ASSERT_EQ(shared.isInteger(), own.isInteger());
    ASSERT_EQ(shared.isText(), own.isText());
    ASSERT_EQ(shared.isError(), own.isError());
    if (own.isInteger()) {
      EXPECT_EQ(shared.asInteger(), own.asInteger());
    } else if (own.isText()) {
      EXPECT_EQ(shared.asText(), own.asText());
    } else {
      EXPECT_EQ(shared.asError().text(), own.asError().text());
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format("<- transactionCache [t:4294967297,p:{}]\n", row.name)}));
  }
  EXPECT_EQ(n, 11);
  EXPECT_EQ(triggerCalls.size(), 1u);
}

// Unsigned32 holds 1970 to 2106; a time outside has no value rather than a
// wrapped one.
TEST_F(TriggerHandler, LastChangeUnsigned) {
  struct Case {
    std::int64_t lastChange;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {0, 0u},
      {1700000000, 1700000000u},
      {2200000000, 2200000000u},  // past 2038
      {4294967295, 4294967295u},
      {4294967296, std::nullopt},
      {-1, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastChange);
    zabbix::Trigger t = sample();
    t.TriggerID = std::to_string(500 + n);
    t.LastChange = c.lastChange;
    addTrigger(t);
    Value v = createTriggerHandler(ctx, t.TriggerID, "lastchangeunsigned")("9." + std::to_string(++n));
    if (c.want) {
      ASSERT_TRUE(v.isGauge32());
      EXPECT_EQ(v.asGauge32(), *c.want);
    } else {
      ASSERT_TRUE(v.isError());
      EXPECT_EQ(v.asError().kind(), ErrorKind::kConversion);
    }
  }
}

TEST_F(TriggerHandler, StatusAndHostnames) {
  struct Case {
    std::string status;
    std::vector<zabbix::Host> hosts;
    std::int32_t wantStatus;
    std::string wantHosts;
  };
  const Case cases[] = {
      {"0", {{"1", "web1"}, {"2", "db1"}}, 1, "web1,db1"},
      {"1", {}, 0, ""},
      {"", {{"1", "only"}}, 0, "only"},
      {"00", {{"1", ""}, {"2", "x"}}, 0, ",x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    zabbix::Trigger t = sample();
    t.TriggerID = std::to_string(++n);
    t.Status = c.status;
    t.Hosts = c.hosts;
    addTrigger(t);
    EXPECT_EQ(createTriggerHandler(ctx, t.TriggerID, "status")("1.1").asInteger(), c.wantStatus) << c.status;
    EXPECT_EQ(createTriggerHandler(ctx, t.TriggerID, "hostname")("1.1").asText(), c.wantHosts) << c.status;
    EXPECT_EQ(getHostnamesString(&t), c.wantHosts);
  }
  EXPECT_EQ(getHostnamesString(nullptr), "");
}

TEST_F(TriggerHandler, NonDecimalIDIsAConversionError) {
  zabbix::Trigger t = sample();
  t.TriggerID = "x1";
  addTrigger(t);
  Value v = createTriggerHandler(ctx, "x1", "triggerid")("1.1");
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.asError().kind(), ErrorKind::kConversion);
}

// Lookup order: transaction cache, query cache, API; one debug line per call.
TEST_F(TriggerHandler, OneAPICallPerTriggerAndRequest) {
  addTrigger(sample());
  const std::string id = "4294967297";
  auto desc = createTriggerHandler(ctx, id, "description");
  auto prio = createTriggerHandler(ctx, id, "priority");
  auto host = createTriggerHandler(ctx, id, "hostname");

  EXPECT_EQ(desc("3.17").asText(), "CPU <high>");
  EXPECT_EQ(prio("3.17").asInteger(), 4);
  EXPECT_EQ(host("3.17").asText(), "web1,db1");
  EXPECT_EQ(triggerCalls.size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "<- API [t:4294967297,p:description]\n",
                             "<- transactionCache [t:4294967297,p:priority]\n",
                             "<- transactionCache [t:4294967297,p:hostname]\n",
                         }));

  // A second request within the lifetime: no API call.
  log.clear();
  clock.advance(59s);
  EXPECT_EQ(desc("3.18").asText(), "CPU <high>");
  EXPECT_EQ(host("3.18").asText(), "web1,db1");
  EXPECT_EQ(triggerCalls.size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "<- queryCache [t:4294967297,p:description]\n",
                             "<- transactionCache [t:4294967297,p:hostname]\n",
                         }));

  // Past the lifetime the API is asked again.
  log.clear();
  clock.advance(1s);
  EXPECT_EQ(prio("3.19").asInteger(), 4);
  EXPECT_EQ(triggerCalls.size(), 2u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"<- API [t:4294967297,p:priority]\n"});
}

TEST_F(TriggerHandler, APIErrorIsNotCached) {
  auto desc = createTriggerHandler(ctx, "7", "description");
  auto prio = createTriggerHandler(ctx, "7", "priority");
  Value a = desc("1.1");
  Value b = prio("1.1");
  ASSERT_TRUE(a.isError());
  EXPECT_EQ(a.asError().text(), "error while getting trigger '7' data from api: trigger '7' not found");
  EXPECT_EQ(a.asError().kind(), ErrorKind::kNotFound);
  ASSERT_TRUE(b.isError());
  EXPECT_EQ(triggerCalls, (std::vector<std::string>{"7", "7"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"<- API [t:7,p:description]\n", "<- API [t:7,p:priority]\n"}));
  EXPECT_EQ(queryCache.Length(), 0u);
}

TEST_F(TriggerHandler, NullRecordInTransactionCache) {
  transactionCache.Push("1.1", "7", TriggerRef{});
  Value v = createTriggerHandler(ctx, "7", "description")("1.1");
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.asError().text(), "error while getting '7'");
  EXPECT_TRUE(triggerCalls.empty());
}

TEST_F(TriggerHandler, NoDebugLinesWhenSwitchedOff) {
  setDebugEnabled(false);
  addTrigger(sample());
  createTriggerHandler(ctx, "4294967297", "description")("1.1");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace relvane
