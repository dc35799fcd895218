#include <fmt/format.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {

namespace {

// The library's message without its "[json.exception...]" tag and without
// the echo of the text read ("last read: '...'"), which could be part of a
// secret.
std::string cleanMessage(std::string msg) {
  if (auto tag = msg.find("] "); msg.starts_with("[json.exception") && tag != std::string::npos) msg.erase(0, tag + 2);
  if (msg.starts_with("parse error at ")) msg.erase(0, 15);
  if (auto lr = msg.find("; last read: '"); lr != std::string::npos) {
    auto next = msg.find("'; expected", lr);
    if (next == std::string::npos) msg.erase(lr);
    else msg.erase(lr, next + 1 - lr);
  }
  return msg;
}

}  // namespace

Result<Tree> parseJSON(std::string_view text) {
  // The library's parser is iterative, but every level of nesting costs a
  // heap allocation: stop at the depth and size limits while parsing.
  struct Limit {
    std::string message;
  };
  std::size_t values = 0;
  auto guard = [&values](int depth, Tree::parse_event_t event, Tree&) {
    if (depth > kMaxDepth) throw Limit{fmt::format("nesting deeper than {} levels", kMaxDepth)};
    if (event == Tree::parse_event_t::value && ++values > kMaxValues) {
      throw Limit{fmt::format("more than {} values", kMaxValues)};
    }
    return true;
  };
  try {
    return Tree::parse(text.begin(), text.end(), guard, true, false);
  } catch (const Limit& l) {
    return fail(Error(l.message));
  } catch (const Tree::exception& e) {
    return fail(Error(cleanMessage(e.what())));
  }
}

}  // namespace relvane::platform::config
