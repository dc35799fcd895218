#include "agentx/value/oid.h"

#include <fmt/format.h>

#include "platform/decimal.h"
#include "platform/log.h"

namespace relvane::agentx {

std::string OID::String() const {
  std::string out;
  out.reserve(ids_.size() * 4);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i) out.push_back('.');
    fmt::format_to(std::back_inserter(out), "{}", ids_[i]);
  }
  return out;
}

namespace {

Result<std::uint32_t> parsePart(std::string_view part) {
  auto v = platform::parseUnsignedDecimal32(part);
  if (!v) {
    return failf("could not subidentifier [{}] to uint32: parsing \"{}\": {}", part, part,
                 platform::reason(v.error()));
  }
  return *v;
}

}  // namespace

Result<OID> ParseOID(std::string_view text) {
  std::vector<std::uint32_t> ids;
  ids.reserve(16);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto id = parsePart(part);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return OID(std::move(ids));
}

OID MustParseOID(std::string_view text) {
  auto oid = ParseOID(text);
  if (!oid) platform::fatal(oid.error().text());
  return std::move(*oid);
}

}  // namespace relvane::agentx
