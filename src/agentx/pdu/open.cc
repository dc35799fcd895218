#include "agentx/pdu/open.h"

#include <fmt/format.h>

#include "agentx/marshaler/multi.h"

namespace relvane::agentx::pdu {

Status Open::AppendBinary(Bytes& out) const {
  // The byte after the timeout is reserved in an Open.
  pdu::Timeout timeout(Timeout.Duration, 0);
  return marshaler::Multi{&timeout, &ID, &Description}.AppendBinary(out);
}

std::string Open::String() const {
  return fmt::format("{{{} {} {}}}", Timeout.String(), ID.String(), Description.Text);
}

}  // namespace relvane::agentx::pdu
