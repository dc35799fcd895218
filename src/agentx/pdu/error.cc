#include "agentx/pdu/error.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

std::string String(Error e) {
  switch (e) {
    case ErrorNone: return "ErrorNone";
    case ErrorNotWritable: return "ErrorNotWritable";
    case ErrorUndoFailed: return "ErrorUndoFailed";
    case ErrorOpenFailed: return "ErrorOpenFailed";
    case ErrorNotOpen: return "ErrorNotOpen";
    case ErrorIndexWrongType: return "ErrorIndexWrongType";
    case ErrorIndexAlreadyAllocated: return "ErrorIndexAlreadyAllocated";
    case ErrorIndexNoneAvailable: return "ErrorIndexNoneAvailable";
    case ErrorIndexNotAllocated: return "ErrorIndexNotAllocated";
    case ErrorUnsupportedContext: return "ErrorUnsupportedContext";
    case ErrorDuplicateRegistration: return "ErrorDuplicateRegistration";
    case ErrorUnknownRegistration: return "ErrorUnknownRegistration";
    case ErrorUnknownAgentCaps: return "ErrorUnknownAgentCaps";
    case ErrorParse: return "ErrorParse";
    case ErrorRequestDenied: return "ErrorRequestDenied";
    case ErrorProcessing: return "ErrorProcessing";
  }
  return fmt::format("ErrorUnknown ({})", static_cast<unsigned>(e));
}

}  // namespace relvane::agentx::pdu
