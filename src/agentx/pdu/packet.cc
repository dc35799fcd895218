#include "agentx/pdu/packet.h"

#include "agentx/pdu/get.h"
#include "agentx/pdu/get_next.h"
#include "agentx/pdu/response.h"

namespace relvane::agentx::pdu {

std::unique_ptr<Packet> NewReceivedPacket(pdu::Type type) {
  switch (type) {
    case TypeGet: return std::make_unique<Get>();
    case TypeGetNext: return std::make_unique<GetNext>();
    case TypeResponse: return std::make_unique<Response>();
    default: return nullptr;
  }
}

}  // namespace relvane::agentx::pdu
