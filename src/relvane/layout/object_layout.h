// The object layout: which fields each kind of object has. The trigger
// fields, of the trigger subtrees, the problem subtree and the
// notifications, are the rows of trigger_fields.h; a host group has fields
// 1 (its OID suffix) to 9, below. An object's field F is served at
// base.F.suffix (see object_address.h).
#pragma once

#include <string>
#include <vector>

#include "relvane/layout/trigger_fields.h"

namespace relvane {

// Field 1 of a trigger or a host group: its OID suffix, as an integer.
inline constexpr int kSuffixField = 1;
static_assert(rowOf(TriggerField::kOIDSuffix).number == kSuffixField);

// The field of hostgroupParams[0]: the first after the suffix.
inline constexpr int kFirstParamField = 2;

// Params of host-group fields 2..9, in field order.
extern const std::vector<std::string> hostgroupParams;

}  // namespace relvane
