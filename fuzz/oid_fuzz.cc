// OID texts: ParseOID on arbitrary bytes, and oidsCompare on the texts
// ParseOID accepts (oidsCompare ends the process on a non-numeric component
// by design, so only valid texts reach it). Both orders must agree with the
// parsed OIDs' own order, and the comparison must be antisymmetric.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentx/value/oid.h"
#include "relvane/serve/registry.h"

namespace {

int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using relvane::agentx::ParseOID;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // Two texts separated by the first blank; the whole input is parsed too.
  (void)ParseOID(all);
  auto blank = all.find(' ');
  std::string_view a = all.substr(0, blank);
  std::string_view b = blank == std::string_view::npos ? std::string_view() : all.substr(blank + 1);
  auto pa = ParseOID(a);
  auto pb = ParseOID(b);
  if (pa) {
    (void)pa->String();
    if (relvane::oidsCompare(a, a) != 0) __builtin_trap();
  }
  if (!pa || !pb) return 0;
  int ab = relvane::oidsCompare(a, b);
  int ba = relvane::oidsCompare(b, a);
  if (ab != -ba) __builtin_trap();
  if (ab != sign(*pa <=> *pb)) __builtin_trap();
  (void)relvane::oidWithin(a, b, true, std::string_view());
  return 0;
}
