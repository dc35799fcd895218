#include "agentx/pdu/packet.h"

#include "agentx/pdu/close.h"
#include "agentx/pdu/get.h"
#include "agentx/pdu/get_bulk.h"
#include "agentx/pdu/get_next.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/set.h"

namespace relvane::agentx::pdu {

std::unique_ptr<Packet> NewReceivedPacket(pdu::Type type) {
  switch (type) {
    case TypeGet: return std::make_unique<Get>();
    case TypeGetNext: return std::make_unique<GetNext>();
    case TypeGetBulk: return std::make_unique<GetBulk>();
    case TypeTestSet: return std::make_unique<TestSet>();
    case TypeCommitSet:
    case TypeUndoSet:
    case TypeCleanupSet: return std::make_unique<SetPhase>(type);
    case TypeClose: return std::make_unique<Close>();
    case TypeResponse: return std::make_unique<Response>();
    default: return nullptr;
  }
}

}  // namespace relvane::agentx::pdu
