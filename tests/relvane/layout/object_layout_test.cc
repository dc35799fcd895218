#include "relvane/layout/object_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "relvane/layout/object_address.h"

namespace relvane {
namespace {

std::vector<int> list(std::span<const int> s) { return {s.begin(), s.end()}; }

TEST(ObjectAddress, ParseAndFormat) {
  // Texts keep what was written (leading zeros too); OIDs are numeric.
  struct Case {
    std::string tmpl;
    int field;
    std::string text;       // text(field)
    std::string oid;        // oid(field).String()
    std::string base, suffix;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.8.%d.7", 1, "1.3.6.1.4.1.8.1.7", "1.3.6.1.4.1.8.1.7", "1.3.6.1.4.1.8", "7"},
      {"1.3.6.1.4.1.8.%d.007", 10, "1.3.6.1.4.1.8.10.007", "1.3.6.1.4.1.8.10.7", "1.3.6.1.4.1.8", "007"},
      {"01.3.%d.4294967295", 2, "01.3.2.4294967295", "1.3.2.4294967295", "01.3", "4294967295"},
      {"1.%d.5.6", 9, "1.9.5.6", "1.9.5.6", "1", "5.6"},  // a suffix of two sub-identifiers
      {"0.%d.0", 0, "0.0.0", "0.0.0", "0", "0"},
  };
  for (const auto& c : cases) {
    auto a = ObjectAddress::parse(c.tmpl);
    ASSERT_TRUE(a) << c.tmpl << ": " << a.error().text();
    EXPECT_EQ(a->text(c.field), c.text) << c.tmpl;
    EXPECT_EQ(a->oid(c.field).String(), c.oid) << c.tmpl;
    EXPECT_EQ(a->baseText(), c.base) << c.tmpl;
    EXPECT_EQ(a->suffixText(), c.suffix) << c.tmpl;
    EXPECT_EQ(a->templateText(), c.tmpl);
    EXPECT_EQ(a->templateSize(), c.tmpl.size());
    EXPECT_EQ(a->text(c.field), formatTemplate(c.tmpl, c.field)) << c.tmpl;
    auto made = ObjectAddress::make(c.base, c.suffix);
    ASSERT_TRUE(made) << c.tmpl;
    EXPECT_EQ(made->templateText(), c.tmpl);
    EXPECT_EQ(made->oid(c.field), a->oid(c.field));
  }
}

TEST(ObjectAddress, Refused) {
  // The error of make is ParseOID's for the whole OID text of a field.
  struct Case {
    std::string tmpl;
    std::string error;
  };
  const Case cases[] = {
      {"1.3.6.1", "wrong OID: 1.3.6.1"},
      {"1.3.%d.%d.3", "wrong OID: 1.3.%d.%d.3"},
      {"%d.3", "wrong OID: %d.3"},
      {"1.3%d.3", "wrong OID: 1.3%d.3"},
      {"1.3.%d.x3", "could not subidentifier [x3] to uint32: parsing \"x3\": invalid syntax"},
      {"1.3.%d.", "could not subidentifier [] to uint32: parsing \"\": invalid syntax"},
      {"1.3.%d.4294967296", "could not subidentifier [4294967296] to uint32: parsing \"4294967296\": value out of range"},
      {"1..3.%d.5", "could not subidentifier [] to uint32: parsing \"\": invalid syntax"},
      {"1.-3.%d.5", "could not subidentifier [-3] to uint32: parsing \"-3\": invalid syntax"},
      {"1.3.%d.+5", "could not subidentifier [+5] to uint32: parsing \"+5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto a = ObjectAddress::parse(c.tmpl);
    ASSERT_FALSE(a) << c.tmpl;
    EXPECT_EQ(a.error().text(), c.error) << c.tmpl;
    if (c.error.rfind("wrong OID", 0) != 0) {
      auto whole = agentx::ParseOID(formatTemplate(c.tmpl, 1));
      ASSERT_FALSE(whole) << c.tmpl;
      EXPECT_EQ(whole.error().text(), c.error) << c.tmpl;
    }
  }
  EXPECT_FALSE(parseObjectBase(""));
  EXPECT_FALSE(ObjectAddress::make("1.3", ""));
}

TEST(ObjectAddress, TextOrderIsTheOrderOfTemplateTexts) {
  const std::vector<std::string> texts = {"1.3.%d.007", "1.3.%d.10", "1.3.%d.7", "1.3.%d.9",
                                          "1.3.1.%d.2", "1.3.10.%d.1", "1.3.2.%d.1", "1.30.%d.1"};
  std::vector<ObjectAddress> addrs;
  for (const auto& t : texts) addrs.push_back(*ObjectAddress::parse(t));
  ObjectAddress::TextOrder less;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      EXPECT_EQ(less(addrs[i], addrs[j]), texts[i] < texts[j]) << texts[i] << " vs " << texts[j];
    }
  }
  // One shared base: the suffix decides.
  auto base = *parseObjectBase("1.3");
  EXPECT_TRUE(less(*ObjectAddress::make(base, "007"), *ObjectAddress::make(base, "7")));
  EXPECT_FALSE(less(*ObjectAddress::make(base, "7"), *ObjectAddress::make(base, "7")));
}

std::vector<int> numbersIn(FieldPlace p) {
  std::vector<int> out;
  for (const auto& r : kTriggerFields)
    if (r.isIn(p)) out.push_back(r.number);
  return out;
}

TEST(ObjectLayout, FieldsPerKind) {
  EXPECT_EQ(kSuffixField, 1);
  EXPECT_EQ(hostgroupParams, (std::vector<std::string>{"groupid", "name", "disaster", "high", "average", "warning",
                                                       "information", "notClassified"}));
  EXPECT_EQ(numbersIn(kTriggerSubtree), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(numbersIn(kProblemSubtree), (std::vector<int>{2, 4, 5, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(fieldCount(kTriggerSubtree), 12u);
  EXPECT_EQ(fieldCount(kProblemSubtree), 11u);
  // 13 to 16 only for a problem whose event the build read.
  EXPECT_EQ(everyObjectFieldCount(kTriggerSubtree), 12u);
  EXPECT_EQ(everyObjectFieldCount(kProblemSubtree), 7u);
  struct Case {
    int field;
    std::string name;  // empty: no such field
  };
  const Case cases[] = {{0, ""},
                        {1, "OID suffix"},
                        {2, "triggerid"},
                        {3, "expression"},
                        {8, "value"},
                        {10, "hostname"},
                        {11, "triggeridtext"},
                        {12, "lastchangeunsigned"},
                        {13, "eventid"},
                        {16, "acknowledged"},
                        {17, ""},
                        {-1, ""}};
  for (const auto& c : cases) {
    const TriggerFieldRow* row = rowOfNumber(c.field);
    ASSERT_EQ(row != nullptr, !c.name.empty()) << c.field;
    if (!row) continue;
    EXPECT_EQ(row->name, c.name) << c.field;
    EXPECT_EQ(row->number, c.field);
    EXPECT_EQ(&rowOf(row->field), row) << c.field;
    EXPECT_EQ(fieldNamed(c.name), row->field) << c.field;
  }
}

// The whole table, so that a row changed by mistake shows: a value from the
// trigger record or the event, its type, and whether a state-only record
// (the host-group query's) answers it.
TEST(ObjectLayout, TriggerFieldRows) {
  using enum FieldSource;
  using enum SnmpType;
  struct Want {
    std::string name;
    FieldSource source;
    SnmpType type;
    bool inStateRecord;
  };
  const Want want[] = {
      {"OID suffix", kAddress, kInteger32, true},          {"triggerid", kTrigger, kInteger32, true},
      {"expression", kTrigger, kOctetString, false},       {"description", kTrigger, kOctetString, false},
      {"priority", kTrigger, kInteger32, true},            {"state", kTrigger, kInteger32, true},
      {"status", kTrigger, kInteger32, true},              {"value", kTrigger, kInteger32, true},
      {"lastchange", kTrigger, kInteger32, true},          {"hostname", kTrigger, kOctetString, false},
      {"triggeridtext", kTrigger, kOctetString, true},     {"lastchangeunsigned", kTrigger, kUnsigned32, true},
      {"eventid", kEvent, kOctetString, false},            {"starttime", kEvent, kUnsigned32, false},
      {"eventseverity", kEvent, kInteger32, false},        {"acknowledged", kEvent, kInteger32, false},
  };
  ASSERT_EQ(std::size(want), kTriggerFields.size());
  for (std::size_t i = 0; i < kTriggerFields.size(); ++i) {
    const auto& row = kTriggerFields[i];
    SCOPED_TRACE(row.number);
    EXPECT_EQ(row.number, static_cast<int>(i) + 1);
    EXPECT_EQ(row.name, want[i].name);
    EXPECT_EQ(row.source, want[i].source);
    EXPECT_EQ(row.type, want[i].type);
    EXPECT_EQ(row.inStateRecord, want[i].inStateRecord);
  }
}

// A field named in code is looked up while compiling: what is not a name
// there ("Description", "hostnames", "") does not build, and a name made at
// run time cannot stand for a field.
static_assert(fieldNamed("description") == TriggerField::kDescription);
static_assert(fieldNamed("OID suffix") == TriggerField::kOIDSuffix);
static_assert(!fieldNamed("Description") && !fieldNamed("hostnames") && !fieldNamed(""));
static_assert(FieldName("lastchangeunsigned").field() == TriggerField::kLastChangeUnsigned);
static_assert(!std::is_convertible_v<std::string, FieldName>);
static_assert(!std::is_convertible_v<std::string_view, FieldName>);

TEST(ObjectLayout, TrapBindings) {
  EXPECT_EQ(numbersIn(kOIDSuffixNotification), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(numbersIn(kProblemNotification), (std::vector<int>{2, 4, 5, 8, 9, 10}));
  EXPECT_EQ(list(kFieldNumbersIn<kProblemNotification>), (std::vector<int>{2, 4, 5, 8, 9, 10}));
  EXPECT_EQ(list(kFieldNumbersIn<kOIDSuffixNotification>), numbersIn(kOIDSuffixNotification));
  // The binding OIDs: the trigger's own objects, and the problem trap's under
  // its OID with the trigger id as the suffix.
  auto mapped = *ObjectAddress::parse("1.3.6.1.4.1.3043.7.55.%d.7");
  std::vector<std::string> got;
  for (int f : kFieldNumbersIn<kOIDSuffixNotification>) got.push_back(mapped.oid(f).String());
  EXPECT_EQ(got.front(), "1.3.6.1.4.1.3043.7.55.1.7");
  EXPECT_EQ(got.back(), "1.3.6.1.4.1.3043.7.55.10.7");
  auto problem = *ObjectAddress::make("1.3.6.1.4.1.3049.7.55", "100");
  got.clear();
  for (int f : kFieldNumbersIn<kProblemNotification>) got.push_back(problem.oid(f).String());
  EXPECT_EQ(got, (std::vector<std::string>{"1.3.6.1.4.1.3049.7.55.2.100", "1.3.6.1.4.1.3049.7.55.4.100",
                                           "1.3.6.1.4.1.3049.7.55.5.100", "1.3.6.1.4.1.3049.7.55.8.100",
                                           "1.3.6.1.4.1.3049.7.55.9.100", "1.3.6.1.4.1.3049.7.55.10.100"}));
}

TEST(ObjectLayout, GetOIDSuffix) {
  EXPECT_EQ(*getOIDSuffix("1.3.%d.007"), "007");
  EXPECT_EQ(*getOIDSuffix("1.3.%d.5.6"), "5.6");
  EXPECT_EQ(getOIDSuffix("1.3.6").error().text(), "wrong OID: 1.3.6");
  EXPECT_EQ(getOIDSuffix("1.%d.%d.3").error().text(), "wrong OID: 1.%d.%d.3");
  EXPECT_EQ(formatTemplate("1.%d.%d", 4), "1.4.4");
}

}  // namespace
}  // namespace relvane
