#include "platform/decimal.h"

namespace relvane::platform {
namespace {

// The digits' value, at most limit. Every character is looked at, so that a
// bad one is reported even after the value has grown too large.
Decimal<std::uint64_t> digitsUpTo(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::unexpected(DecimalFault::kSyntax);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::kSyntax);
    if (overflow) continue;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return std::unexpected(DecimalFault::kRange);
  return v;
}

// The magnitude's limit with its sign: the most negative value fits.
Decimal<std::int64_t> signedDigits(std::string_view digits, bool negative) {
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  auto v = digitsUpTo(digits, limit);
  if (!v) return std::unexpected(v.error());
  return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

}  // namespace

std::string_view reason(DecimalFault fault) {
  return fault == DecimalFault::kRange ? "value out of range" : "invalid syntax";
}

Decimal<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return signedDigits(text, negative);
}

Decimal<std::int64_t> parseTruncatedDecimal(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    // The fraction is dropped whatever its length, but it must be digits.
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(DecimalFault::kSyntax);
    }
  }
  return parseSignedDecimal(text.substr(0, dot));
}

Decimal<std::uint32_t> parseUnsignedDecimal32(std::string_view text) {
  auto v = digitsUpTo(text, 0xFFFFFFFFu);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decimal<std::uint64_t> parseUnsignedDecimal64(std::string_view text) { return digitsUpTo(text, ~std::uint64_t{0}); }

Decimal<std::int64_t> parseJSONInteger(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.size() > 1 && text.front() == '0') return std::unexpected(DecimalFault::kSyntax);
  return signedDigits(text, negative);
}

}  // namespace relvane::platform
