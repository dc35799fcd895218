#include "relvane/values/debug.h"

#include <cstdlib>
#include <cstring>

namespace relvane {

namespace detail {
bool debugHandlers = false;
}

void initDebugSwitch() {
  const char* v = std::getenv(kDebugHandlersVariable);
  if (v == nullptr || *v == '\0') v = std::getenv(kLegacyDebugHandlersVariable);
  detail::debugHandlers = v != nullptr && std::strcmp(v, "1") == 0;
}

void setDebugEnabled(bool on) { detail::debugHandlers = on; }

}  // namespace relvane
