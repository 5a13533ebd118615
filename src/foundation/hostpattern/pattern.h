// Egress host patterns: the grammar of one allow or deny entry ("example.com", "*.example.com",
// "10.0.0.1:8080", "[::1]", "*") and the one canonical form in which hosts are compared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oru::foundation::hostpattern {

struct Pattern {
  // Canonical: "*", "*." plus a domain, a domain, "localhost" or an IP address's canonical text.
  std::string host;
  uint16_t port = 0;
  bool has_port = false;
  // The entry as written, surrounding white space removed.
  std::string raw;
  // Reported when this pattern denies; empty for parsed patterns.
  std::string reason;

  bool operator==(const Pattern&) const = default;
};

// Trimmed and lower-cased; one trailing dot and surrounding brackets removed; IP literals in
// their canonical text with IPv4-mapped IPv6 unmapped. Texts holding "%" are only trimmed and
// lower-cased.
std::string CanonicalHost(std::string_view host);
// True when the canonical form of the host is an IPv4 or IPv6 literal.
bool IsIPLiteral(std::string_view host);

struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool has_port = false;
};
// Splits an optional port (1 to 65535, no leading zero) off a trimmed pattern text.
HostPort SplitHostPortPattern(std::string_view text);

// Parses one egress host pattern.
base::Result<Pattern> ParsePattern(std::string_view text);

}  // namespace oru::foundation::hostpattern
