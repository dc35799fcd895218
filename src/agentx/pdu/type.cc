#include "agentx/pdu/type.h"

namespace relvane::agentx::pdu {

std::string String(Type t) {
  switch (t) {
    case TypeOpen: return "TypeOpen";
    case TypeClose: return "TypeClose";
    case TypeRegister: return "TypeRegister";
    case TypeUnregister: return "TypeUnregister";
    case TypeGet: return "TypeGet";
    case TypeGetNext: return "TypeGetNext";
    case TypeGetBulk: return "TypeGetBulk";
    case TypeTestSet: return "TypeTestSet";
    case TypeCommitSet: return "TypeCommitSet";
    case TypeUndoSet: return "TypeUndoSet";
    case TypeCleanupSet: return "TypeCleanupSet";
    case TypeNotify: return "TypeNotify";
    case TypePing: return "TypePing";
    case TypeIndexAllocate: return "TypeIndexAllocate";
    case TypeIndexDeallocate: return "TypeIndexDeallocate";
    case TypeAddAgentCaps: return "TypeAddAgentCaps";
    case TypeRemoveAgentCaps: return "TypeRemoveAgentCaps";
    case TypeResponse: return "TypeResponse";
  }
  return "TypeUnknown";
}

}  // namespace relvane::agentx::pdu
