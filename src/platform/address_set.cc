#include "platform/address_set.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "platform/text.h"

namespace relvane::platform {
namespace {

// A numeric address as 16 bytes, IPv4 in its mapped form; `v4` tells which.
bool parseAddress(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v4) {
  std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), a6.s6_addr, 16);
    v4 = false;
    return true;
  }
  return false;
}

bool inBlock(const std::array<std::uint8_t, 16>& addr, const std::array<std::uint8_t, 16>& net, int bits) {
  int full = bits / 8;
  if (std::memcmp(addr.data(), net.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (addr[full] & mask) == (net[full] & mask);
}

}  // namespace

Result<AddressSet> AddressSet::parse(const std::vector<std::string>& entries) {
  AddressSet set;
  for (const std::string& raw : entries) {
    std::string_view e = trimBlanks(raw);
    auto slash = e.find('/');
    std::string_view addr = e.substr(0, slash);
    Block b;
    bool v4 = false;
    if (!parseAddress(addr, b.net, v4)) {
      return failf("{:?} is not an IPv4 or IPv6 address or CIDR block", raw);
    }
    int maxBits = v4 ? 32 : 128;
    int bits = maxBits;
    if (slash != std::string_view::npos) {
      std::string_view p = e.substr(slash + 1);
      bool digits = !p.empty() && p.size() <= 3 && (p.size() == 1 || p[0] != '0');
      for (char c : p) digits = digits && c >= '0' && c <= '9';
      if (!digits) return failf("{:?}: the prefix length must be a number from 0 to {}", raw, maxBits);
      bits = std::stoi(std::string(p));
      if (bits > maxBits) return failf("{:?}: the prefix length must be a number from 0 to {}", raw, maxBits);
    }
    b.bits = v4 ? bits + 96 : bits;
    std::array<std::uint8_t, 16> masked{};
    for (int i = 0; i < 16; ++i) {
      int keep = std::min(8, std::max(0, b.bits - 8 * i));
      masked[i] = static_cast<std::uint8_t>(b.net[i] & (0xff << (8 - keep)));
    }
    if (masked != b.net) {
      return failf("{:?}: the address has bits set past the /{} prefix (a block starts at its first address)",
                   raw, bits);
    }
    set.blocks_.push_back(b);
  }
  return set;
}

bool AddressSet::contains(std::string_view address) const {
  address = address.substr(0, address.find('%'));
  std::array<std::uint8_t, 16> a{};
  bool v4 = false;
  if (!parseAddress(address, a, v4)) return false;
  for (const Block& b : blocks_) {
    if (inBlock(a, b.net, b.bits)) return true;
  }
  return false;
}

std::string_view hostOfPeer(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return remoteAddr.substr(1, close - 1);
    return remoteAddr;
  }
  auto colon = remoteAddr.find(':');
  if (colon != std::string_view::npos && remoteAddr.find(':', colon + 1) == std::string_view::npos)
    return remoteAddr.substr(0, colon);
  return remoteAddr;
}

bool isLoopback(std::string_view address) {
  address = address.substr(0, address.find('%'));
  std::array<std::uint8_t, 16> a{};
  bool v4 = false;
  if (!parseAddress(address, a, v4)) return false;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 16> kMapped127 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0};
  return a == kLoopback6 || inBlock(a, kMapped127, 104);
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  std::string_view v = trimBlanks(authorization);
  static constexpr std::string_view kScheme = "bearer";
  if (v.size() <= kScheme.size() || ::strncasecmp(v.data(), kScheme.data(), kScheme.size()) != 0) return std::nullopt;
  std::string_view rest = v.substr(kScheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;  // "Bearerx ..." is another scheme
  rest = trimBlanks(rest);
  if (rest.empty() || rest.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return rest;
}

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is compared, whatever `given` holds; a length
  // difference is folded in rather than returned early.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

}  // namespace relvane::platform
