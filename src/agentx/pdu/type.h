// The PDU type code of the header (RFC 2741 numbers).
#pragma once

#include <cstdint>
#include <string>

namespace relvane::agentx::pdu {

enum Type : std::uint8_t {
  TypeOpen = 1,
  TypeClose = 2,
  TypeRegister = 3,
  TypeUnregister = 4,
  TypeGet = 5,
  TypeGetNext = 6,
  TypeGetBulk = 7,
  TypeTestSet = 8,
  TypeCommitSet = 9,
  TypeUndoSet = 10,
  TypeCleanupSet = 11,
  TypeNotify = 12,
  TypePing = 13,
  TypeIndexAllocate = 14,
  TypeIndexDeallocate = 15,
  TypeAddAgentCaps = 16,
  TypeRemoveAgentCaps = 17,
  TypeResponse = 18,
};

// "TypeOpen", ...; "TypeUnknown" for codes outside the table.
std::string String(Type t);

}  // namespace relvane::agentx::pdu
