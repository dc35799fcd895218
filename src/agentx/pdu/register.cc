#include "agentx/pdu/register.h"

#include <fmt/format.h>

#include "agentx/marshaler/multi.h"

namespace relvane::agentx::pdu {

Status Register::AppendBinary(Bytes& out) const {
  return marshaler::Multi{&Timeout, &Subtree}.AppendBinary(out);
}

std::string Register::String() const {
  return fmt::format("{{{} {}}}", Timeout.String(), Subtree.String());
}

}  // namespace relvane::agentx::pdu
