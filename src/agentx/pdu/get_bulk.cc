#include "agentx/pdu/get_bulk.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

Status GetBulk::UnmarshalBinary(ByteView data) {
  if (data.size() < 4) return fail(shortData(data.size(), "a getbulk", 4));
  NonRepeaters = loadU16(data.data());
  MaxRepetitions = loadU16(data.data() + 2);
  return SearchRanges.UnmarshalBinary(data.subspan(4));
}

std::string GetBulk::String() const {
  return fmt::format("{{{} {} {}}}", NonRepeaters, MaxRepetitions, SearchRanges.String());
}

}  // namespace relvane::agentx::pdu
