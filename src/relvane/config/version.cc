#include "relvane/config/version.h"

namespace relvane {

const char* const VERSION = RELVANE_VERSION;
const char* const BUILD_TIME = RELVANE_BUILD_TIME;

}  // namespace relvane
