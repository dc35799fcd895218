// Anything that encodes itself to AgentX wire bytes.
#pragma once

#include "agentx/pdu/wire.h"
#include "platform/error.h"

namespace relvane::agentx::marshaler {

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // Appends the encoding to out; on failure out may hold a partial encoding.
  virtual Status AppendBinary(pdu::Bytes& out) const = 0;

  Result<pdu::Bytes> MarshalBinary() const {
    pdu::Bytes out;
    if (auto st = AppendBinary(out); !st) return fail(std::move(st.error()));
    return out;
  }
};

}  // namespace relvane::agentx::marshaler
