// The error status of a Response PDU (RFC 2741 res.error).
#pragma once

#include <cstdint>
#include <string>

namespace relvane::agentx::pdu {

enum Error : std::uint16_t {
  ErrorNone = 0,
  // SNMP's own error-status values, which a Response may carry as well.
  ErrorUndoFailed = 15,
  ErrorNotWritable = 17,
  ErrorOpenFailed = 256,
  ErrorNotOpen = 257,
  ErrorIndexWrongType = 258,
  ErrorIndexAlreadyAllocated = 259,
  ErrorIndexNoneAvailable = 260,
  ErrorIndexNotAllocated = 261,
  ErrorUnsupportedContext = 262,
  ErrorDuplicateRegistration = 263,
  ErrorUnknownRegistration = 264,
  ErrorUnknownAgentCaps = 265,
  ErrorParse = 266,
  ErrorRequestDenied = 267,
  ErrorProcessing = 268,
};

// "ErrorDuplicateRegistration", ...; "ErrorUnknown (%d)" for other codes.
std::string String(Error e);

}  // namespace relvane::agentx::pdu
