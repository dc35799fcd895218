#include "platform/config/getters.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/config/go_text.h"
#include "platform/decimal.h"

namespace relvane::platform::config {

namespace {

std::string shown(const Value& v, TextMode mode) {
  if (mode == TextMode::kSecret && !v.missing()) return "<hidden>";
  return plainText(v.tree);
}

std::unexpected<Error> kindError(std::string_view key, const Value& v, std::string_view kind,
                                 TextMode mode = TextMode::kTrimmed) {
  if (v.source == Source::kEnv) {
    std::string_view what = kind == "boolean" ? "true or false" : kind == "integer" ? "a whole number" : kind;
    return failf("environment variable {}: {} is not {} ({})", v.variable, goQuote(shown(v, mode)), what, key);
  }
  return failf("{} key value {} is not a {}", key, shown(v, mode), kind);
}

// Length of the white-space character at the start of s, or 0.
std::size_t spaceAt(std::string_view s, bool fromEnd) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(fromEnd ? s[s.size() - 1 - k] : s[k]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Multi-byte spaces: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces) {
    if (fromEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

Status checkCall(const Loader* loader, std::string_view key) {
  if (loader == nullptr) return failf("config instance not set");
  if (key.empty()) return failf("key must be set");
  return {};
}

}  // namespace

std::string trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return std::string(s);
}

Result<bool> getBool(const Loader* loader, std::string_view key) {
  if (auto ok = checkCall(loader, key); !ok) return fail(std::move(ok.error()));
  Value v = loader->get(key);
  if (v.tree.is_boolean()) return v.tree.get<bool>();
  if (v.untypedText && v.tree.is_string()) {
    std::string t = toLower(trimSpace(v.tree.get_ref<const std::string&>()));
    if (t == "true") return true;
    if (t == "false") return false;
  }
  return kindError(key, v, "boolean");
}

Result<std::string> getString(const Loader* loader, std::string_view key, TextMode mode) {
  if (auto ok = checkCall(loader, key); !ok) return fail(std::move(ok.error()));
  Value v = loader->get(key);
  if (!v.tree.is_string()) return kindError(key, v, "string", mode);
  const auto& s = v.tree.get_ref<const std::string&>();
  return mode == TextMode::kTrimmed ? trimSpace(s) : s;
}

Result<std::int64_t> getInt(const Loader* loader, std::string_view key) {
  if (auto ok = checkCall(loader, key); !ok) return fail(std::move(ok.error()));
  Value v = loader->get(key);
  if (v.tree.is_number_integer() && !v.tree.is_number_unsigned()) return v.tree.get<std::int64_t>();
  if (v.tree.is_number_unsigned()) {
    auto u = v.tree.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  if (v.tree.is_number_float()) {
    double d = std::trunc(v.tree.get<double>());
    // Only values that fit; NaN fails both comparisons.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<std::int64_t>(d);
  }
  if (v.untypedText && v.tree.is_string()) {
    if (auto n = parseTruncatedDecimal(trimSpace(v.tree.get_ref<const std::string&>()))) return *n;
  }
  return kindError(key, v, "integer");
}

}  // namespace relvane::platform::config
