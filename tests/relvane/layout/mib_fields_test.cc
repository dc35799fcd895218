// RELVANE-MIB against the table of trigger fields: each field the table
// serves or binds has its object in the module, at its number, of its type,
// and the module's tables, groups and notifications list exactly the
// table's fields, in field order. A field added to one and not the other
// fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "relvane/layout/trigger_fields.h"

namespace relvane {
namespace {

struct MibObject {
  std::string syntax;  // the first word after SYNTAX
  std::string parent;
  int arc = 0;
};

struct Mib {
  std::map<std::string, MibObject> objects;                // OBJECT-TYPE
  std::map<std::string, std::string> conventions;          // TEXTUAL-CONVENTION -> its SYNTAX
  std::map<std::string, std::vector<std::string>> lists;   // OBJECTS of groups and notifications
  std::map<std::string, std::vector<std::string>> sequences;  // SEQUENCE members
};

// Words of the module without comments and quoted texts; braces, brackets
// and commas are words of their own.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      flush();
      i = text.find('"', i + 1);
      if (i == std::string::npos) break;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      flush();
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '{' || c == '}' || c == '(' || c == ')' || c == ',') {
      flush();
      out.emplace_back(1, c);
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// The names between the braces that open at w[i].
std::vector<std::string> braced(const std::vector<std::string>& w, std::size_t i, bool firstOfEach) {
  std::vector<std::string> out;
  bool take = true;
  int depth = 0;
  for (; i < w.size(); ++i) {
    if (w[i] == "{" || w[i] == "(") {
      ++depth;
      continue;
    }
    if (w[i] == "}" || w[i] == ")") {
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1) continue;
    if (w[i] == ",") {
      take = true;
    } else if (take) {
      out.push_back(w[i]);
      take = !firstOfEach;
    }
  }
  return out;
}

Mib readMib() {
  std::ifstream in(std::string(RELVANE_SOURCE_DIR) + "/mib/RELVANE-MIB.txt");
  std::stringstream text;
  text << in.rdbuf();
  const auto w = words(text.str());
  Mib mib;
  auto find = [&](std::size_t from, const std::string& word) {
    while (from < w.size() && w[from] != word) ++from;
    return from;
  };
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    const std::string& name = w[i - 1];
    if (w[i] == "OBJECT-TYPE" && name != ",") {
      std::size_t s = find(i, "SYNTAX"), d = find(s, "::=");
      if (d + 4 >= w.size()) continue;
      mib.objects[name] = MibObject{w[s + 1], w[d + 2], std::stoi(w[d + 3])};
    } else if (w[i] == "::=" && w[i + 1] == "TEXTUAL-CONVENTION") {
      mib.conventions[name] = w[find(i, "SYNTAX") + 1];
    } else if (w[i] == "::=" && w[i + 1] == "SEQUENCE" && w[i + 2] == "{") {
      mib.sequences[name] = braced(w, i + 2, true);
    } else if ((w[i] == "NOTIFICATION-TYPE" || w[i] == "OBJECT-GROUP") && w[i + 1] == "OBJECTS") {
      mib.lists[name] = braced(w, i + 2, false);
    }
  }
  return mib;
}

std::optional<SnmpType> typeOf(const Mib& mib, std::string syntax) {
  if (auto tc = mib.conventions.find(syntax); tc != mib.conventions.end()) syntax = tc->second;
  if (syntax == "Integer32" || syntax == "INTEGER" || syntax == "TruthValue") return SnmpType::kInteger32;
  if (syntax == "OCTET") return SnmpType::kOctetString;
  if (syntax == "Unsigned32" || syntax == "Gauge32") return SnmpType::kUnsigned32;
  return std::nullopt;
}

TEST(MibFields, TheModuleDeclaresTheTablesFields) {
  const Mib mib = readMib();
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
    std::map<int, std::string> byArc;
    for (const auto& [name, o] : mib.objects)
      if (o.parent == p.parent) byArc[o.arc] = name;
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
