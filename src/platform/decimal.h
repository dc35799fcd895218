// Decimal integers read from text, one function per set of rules. Every one
// takes the whole text: no blanks, no base prefix, nothing after the digits.
// A failure says why: a character out of place (kSyntax) outweighs a value
// too large (kRange), so "99999999999999999999x" is a syntax fault.
#pragma once

#include <cstdint>
#include <expected>
#if !defined(__cpp_lib_expected)
#include "platform/expected_compat.h"
#endif
#include <string_view>

namespace relvane::platform {

enum class DecimalFault { kSyntax, kRange };

// "invalid syntax" or "value out of range", as number converters word it.
std::string_view reason(DecimalFault fault);

template <typename T>
using Decimal = std::expected<T, DecimalFault>;

// An optional "+" or "-" and one or more digits (leading zeros are fine),
// within the signed 64-bit range: record fields, OID suffixes.
Decimal<std::int64_t> parseSignedDecimal(std::string_view text);

// parseSignedDecimal's form, optionally followed by "." and one or more
// digits; the fraction is cut off (toward zero). The whole part must fit in
// 64 bits. Untyped configuration values.
Decimal<std::int64_t> parseTruncatedDecimal(std::string_view text);

// One or more digits, no sign (leading zeros are fine), at most 4294967295:
// an OID sub-identifier.
Decimal<std::uint32_t> parseUnsignedDecimal32(std::string_view text);

// One or more digits, no sign (leading zeros are fine), within 64 bits.
Decimal<std::uint64_t> parseUnsignedDecimal64(std::string_view text);

// A JSON integer: an optional "-" (no "+"), then "0" or digits without a
// leading zero, within the signed 64-bit range.
Decimal<std::int64_t> parseJSONInteger(std::string_view text);

}  // namespace relvane::platform
