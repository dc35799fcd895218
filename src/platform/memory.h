#pragma once

namespace relvane::platform {

// Hands the heap's free pages back to the system. A rebuild frees the API
// answer, the replaced table and the replaced registries; malloc keeps
// those pages for itself unless told to give them back, and a large table
// would leave the process at twice its size.
void releaseFreedMemory();

}  // namespace relvane::platform
