#include "platform/memory.h"

#include <malloc.h>

namespace relvane::platform {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace relvane::platform
