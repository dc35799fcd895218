// RELVANE-MIB as the tests read it: its OBJECT-TYPEs (syntax, parent and
// arc), textual conventions, the OBJECTS of its groups and notifications
// and the members of its SEQUENCEs. Enough of SMIv2 for this one module.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace relvane::testing {

struct MibObject {
  std::string syntax;  // the first word after SYNTAX
  std::string parent;
  int arc = 0;
};

struct Mib {
  std::map<std::string, MibObject> objects;                   // OBJECT-TYPE
  std::map<std::string, std::string> conventions;             // TEXTUAL-CONVENTION -> its SYNTAX
  std::map<std::string, std::vector<std::string>> lists;      // OBJECTS of groups and notifications
  std::map<std::string, std::vector<std::string>> sequences;  // SEQUENCE members

  // Arc -> name of the objects under parent.
  std::map<int, std::string> under(const std::string& parent) const;
};

// The module in the file at path; empty when it cannot be read.
Mib readMib(const std::string& path);

}  // namespace relvane::testing
