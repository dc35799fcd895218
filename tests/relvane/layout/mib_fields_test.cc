// RELVANE-MIB against the table of trigger fields: each field the table
// serves or binds has its object in the module, at its number, of its type,
// and the module's tables, groups and notifications list exactly the
// table's fields, in field order. A field added to one and not the other
// fails here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relvane/layout/trigger_fields.h"
#include "support/mib_reader.h"

namespace relvane {
namespace {

using testing::Mib;
using testing::readMib;

std::optional<SnmpType> typeOf(const Mib& mib, std::string syntax) {
  if (auto tc = mib.conventions.find(syntax); tc != mib.conventions.end()) syntax = tc->second;
  if (syntax == "Integer32" || syntax == "INTEGER" || syntax == "TruthValue") return SnmpType::kInteger32;
  if (syntax == "OCTET") return SnmpType::kOctetString;
  if (syntax == "Unsigned32" || syntax == "Gauge32") return SnmpType::kUnsigned32;
  return std::nullopt;
}

TEST(MibFields, TheModuleDeclaresTheTablesFields) {
  const Mib mib = readMib(std::string(RELVANE_SOURCE_DIR) + "/mib/RELVANE-MIB.txt");
  ASSERT_GT(mib.objects.size(), 40u) << "RELVANE-MIB.txt not read";
  struct Place {
    FieldPlace place;
    std::string parent;        // where its objects are
    bool whole;                // the parent holds these fields and no others
    std::string group;         // OBJECT-GROUP listing them, or none
    std::string notification;  // NOTIFICATION-TYPE binding them, or none
    std::string sequence;      // the row's SEQUENCE, or none
  };
  const Place places[] = {
      {kTriggerSubtree, "relvaneTriggers", true, "relvaneTriggerGroup", "", ""},
      {kProblemSubtree, "relvaneProblemEntry", true, "relvaneProblemGroup", "", "RelvaneProblemEntry"},
      {kProblemNotification, "relvaneProblemTrapBindings", true, "relvaneProblemTrapGroup",
       "relvaneProblemNotification", ""},
      // The trigger's own objects, at the trigger's place.
      {kOIDSuffixNotification, "relvaneTriggers", false, "", "relvaneOIDSuffixNotification", ""},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.parent + " " + p.notification);
    const std::map<int, std::string> byArc = mib.under(p.parent);
    std::vector<std::string> names;
    std::vector<int> numbers;
    for (const auto& row : kTriggerFields) {
      if (!row.isIn(p.place)) continue;
      SCOPED_TRACE(row.number);
      numbers.push_back(row.number);
      auto it = byArc.find(row.number);
      ASSERT_NE(it, byArc.end()) << "no object for field " << row.number << " (" << row.name << ")";
      names.push_back(it->second);
      EXPECT_EQ(typeOf(mib, mib.objects.at(it->second).syntax), row.type) << it->second;
    }
    if (p.whole) {
      std::vector<int> arcs;
      for (const auto& [arc, name] : byArc) arcs.push_back(arc);
      EXPECT_EQ(arcs, numbers) << "objects the table does not serve";
    }
    if (!p.group.empty()) {
      EXPECT_EQ(mib.lists.at(p.group), names) << p.group;
    }
    if (!p.notification.empty()) {
      EXPECT_EQ(mib.lists.at(p.notification), names) << p.notification;
    }
    if (!p.sequence.empty()) {
      EXPECT_EQ(mib.sequences.at(p.sequence), names) << p.sequence;
    }
  }
}

}  // namespace
}  // namespace relvane
