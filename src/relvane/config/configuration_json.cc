#include <string_view>
#include <vector>

#include "platform/json_writer.h"
#include "relvane/config/configuration.h"
#include "relvane/config/keys.h"

namespace relvane {

std::string configurationJSON(const Configuration& c) {
  platform::JSONWriter w;
  w.reserve(1024);
  w.beginObject();
  // The sections open around the keys in the order of the table, which keeps
  // a section's keys side by side.
  std::vector<std::string_view> open;
  for (const ConfigKey& k : configurationKeys()) {
    if (!k.shown) continue;
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
      std::size_t dot = k.name.find('.', from);
      parts.push_back(k.name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    std::size_t shared = 0;
    while (shared < open.size() && shared + 1 < parts.size() && open[shared] == parts[shared]) ++shared;
    for (; open.size() > shared; open.pop_back()) w.endObject();
    for (; open.size() + 1 < parts.size(); open.push_back(parts[open.size()])) w.key(parts[open.size()]).beginObject();
    w.key(parts.back());
    k.write(w, c, KeyForm::kPage);
  }
  for (; !open.empty(); open.pop_back()) w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace relvane
