// Who may talk to the HTTP server: a set of IPv4 and IPv6 addresses and CIDR
// blocks, matched against the peer address of a connection, and the bearer
// token of an "Authorization" header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace relvane::platform {

class AddressSet {
 public:
  // Entries "192.0.2.7", "192.0.2.0/24", "2001:db8::1", "2001:db8::/32";
  // surrounding blanks are ignored. Refused, with the entry named: anything
  // that is not a numeric address (no host names, no zone), a prefix out of
  // range or not in plain decimal, and a block with bits set past its prefix
  // ("10.0.0.1/8"), which is more likely a mistake than a wish.
  static Result<AddressSet> parse(const std::vector<std::string>& entries);

  bool empty() const { return blocks_.empty(); }
  // address: numeric, without port; an IPv6 zone ("%eth0") is ignored. An
  // IPv4 entry also matches the IPv4-mapped IPv6 form of its addresses
  // (::ffff:192.0.2.7), as a dual-stack socket reports IPv4 peers. Text that
  // is no address matches nothing.
  bool contains(std::string_view address) const;

 private:
  // Every entry as an IPv6 block; IPv4 entries as their mapped form.
  struct Block {
    std::array<std::uint8_t, 16> net{};
    int bits = 0;
  };
  std::vector<Block> blocks_;
};

// The host of "ip:port" or "[ip6]:port"; the text unchanged otherwise.
std::string_view hostOfPeer(std::string_view remoteAddr);

// True for the loopback addresses (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped
// into IPv6).
bool isLoopback(std::string_view address);

// The token of an "Authorization" value of the Bearer scheme: the scheme in
// any letter case, blanks and tabs tolerated around and between the two;
// nothing for another scheme, a missing token or a token with blanks inside.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Equal texts, in a time that depends on the length of `expected` only.
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace relvane::platform
