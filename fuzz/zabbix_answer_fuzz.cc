// The Zabbix answer decoders on arbitrary bodies: every record kind decodes
// (or refuses) any text without crashing, and the error text of a failed
// call can always be built.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zabbix/result.h"

namespace {

void decode(relvane::zabbix::response& r, const std::string& text) {
  std::string body = text;  // the decoder may grow its capacity
  r.setStatusCode(200);
  auto st = r.unmarshal(body);
  if (body != text) __builtin_trap();  // contents must stay unchanged
  if (st && r.isError()) (void)r.err().text();
  (void)r.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace relvane::zabbix;
  std::string text(reinterpret_cast<const char*>(data), size);
  stringResponse s;
  decode(s, text);
  triggerResponse t;
  decode(t, text);
  hostgroupResponse h;
  decode(h, text);
  return 0;
}
