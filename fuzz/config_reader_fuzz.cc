// Every configuration reader on arbitrary text: errors are fine, crashes,
// hangs and unbounded memory are not. The first byte picks the format.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/config/go_text.h"
#include "platform/config/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace relvane::platform::config;
  if (size == 0) return 0;
  constexpr std::size_t kTypes = sizeof(kSupportedTypes) / sizeof(kSupportedTypes[0]);
  std::string_view type = kSupportedTypes[data[0] % kTypes];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = parseConfig(text, type);
  if (tree) (void)plainText(*tree);
  return 0;
}
