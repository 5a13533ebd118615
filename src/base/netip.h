// IP address values: parsing of dotted-decimal IPv4 and RFC 4291 IPv6 (with an optional zone),
// RFC 5952 text, unmapping of IPv4-mapped addresses, prefixes and the special-purpose ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sockaddr;

namespace oru::base {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // IPv4 uses the first four bytes
  std::string zone;

  // Dotted decimal without leading zeros, or IPv6 with an optional non-empty "%zone".
  static std::optional<IPAddr> Parse(std::string_view text);
  // From a socket address of either family; nothing for other families.
  static std::optional<IPAddr> FromSockaddr(const struct sockaddr* sa);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool Is4In6() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned unchanged.
  IPAddr Unmap() const;
  // Dotted decimal, or RFC 5952 with "%zone" appended.
  std::string String() const;
  int Bits() const { return v4 ? 32 : 128; }

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsLinkLocal() const;  // 169.254/16, fe80::/10
  bool IsPrivate() const;    // RFC 1918, fc00::/7
  bool IsMulticast() const;
  // Loopback, unspecified, link-local, private, multicast, shared (100.64/10), "this network",
  // benchmarking, documentation and reserved ranges: nothing a public service lives at. IPv6
  // forms that carry an IPv4 address (mapped, NAT64, 6to4) are judged by that address.
  bool IsNonPublic() const;

  bool operator==(const IPAddr&) const = default;
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
  // "10.0.0.0/8", "fd00::/8"; a bare address covers exactly itself.
  static std::optional<IPPrefix> Parse(std::string_view text);
  // Same family and the first bits agree; the zone is ignored.
  bool Contains(const IPAddr& ip) const;
};

// Every address of a host name from the system resolver (both families, first occurrence
// kept, in the resolver's order). The lookup cannot be interrupted: a cancelled caller returns
// at once and leaves it to finish on its own thread.
Result<std::vector<IPAddr>> LookupIP(const Context& ctx, const std::string& host);

}  // namespace oru::base
