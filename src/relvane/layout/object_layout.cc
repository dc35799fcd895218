#include "relvane/layout/object_layout.h"

#include <array>

namespace relvane {

const std::vector<std::string> triggerParams = {"triggerid", "expression", "description",
                                                "priority",  "state",      "status",
                                                "value",     "lastchange", "hostname",
                                                "triggeridtext", "lastchangeunsigned"};

const std::vector<std::string> hostgroupParams = {"groupid", "name",        "disaster",     "high",
                                                  "average", "warning",     "information",  "notClassified"};

const std::map<int, std::string>& problemParams() {
  static const std::map<int, std::string> params = {
      {2, "triggerid"}, {4, "description"}, {5, "priority"}, {9, "lastchange"}, {10, "hostname"},
      {11, "triggeridtext"}, {12, "lastchangeunsigned"}};
  return params;
}

std::string_view triggerParam(int field) {
  if (field < kFirstParamField || field - kFirstParamField >= static_cast<int>(triggerParams.size())) return {};
  return triggerParams[static_cast<std::size_t>(field - kFirstParamField)];
}

std::span<const int> oidSuffixTrapFields() {
  static constexpr std::array<int, 10> fields = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return fields;
}

std::span<const int> problemEventFields() {
  static constexpr std::array<int, 4> fields = {kProblemEventIdField, kProblemStartField, kProblemEventSeverityField,
                                                kProblemAcknowledgedField};
  return fields;
}

std::span<const int> problemTrapFields() {
  static constexpr std::array<int, 6> fields = {2, 4, 5, 8, 9, 10};
  return fields;
}

}  // namespace relvane
