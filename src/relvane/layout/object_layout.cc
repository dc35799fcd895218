#include "relvane/layout/object_layout.h"

namespace relvane {

const std::vector<std::string> hostgroupParams = {"groupid", "name",        "disaster",     "high",
                                                  "average", "warning",     "information",  "notClassified"};

}  // namespace relvane
