// What a session asks to answer the master agent's Get and GetNext. The
// request header is handed through so a handler can tell requests apart
// (session id and transaction id).
//
// Contract: the handler fills `answer` (cleared before each call). An empty
// answer.Name means "no answer" and the session substitutes noSuchObject
// (Get) or endOfMibView (GetNext); a set Name is answered with exactly Type
// and Value, so Value must be of the kind Type requires (see pdu/variable.h).
// An error is logged and marks the whole response with processingError; an
// answer filled before the error is still sent. Walks call GetNext once per
// object: keep it free of needless allocation.
#pragma once

#include "agentx/pdu/header.h"
#include "agentx/pdu/variable.h"
#include "agentx/value/oid.h"
#include "platform/error.h"

namespace relvane::agentx {

struct Answer {
  OID Name;
  pdu::VariableType Type = pdu::VariableTypeNull;
  pdu::Value Value;

  void clear() {
    Name.ids().clear();
    Type = pdu::VariableTypeNull;
    Value = std::monostate{};
  }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The object named exactly `requested`.
  virtual Status Get(const OID& requested, const pdu::Header& header, Answer& answer) = 0;
  // The first object after `from` (or at it, when include) and before `to`
  // (an empty `to` means no upper bound).
  virtual Status GetNext(const OID& from, bool include, const OID& to, const pdu::Header& header,
                         Answer& answer) = 0;
};

}  // namespace relvane::agentx
