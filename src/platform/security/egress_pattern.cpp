#include "platform/security/egress_pattern.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::platform::security {
namespace {

using base::Error;

struct IPAddr {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // v4 uses the first four bytes
  std::string zone;
};

using base::ascii::TrimSpace;
using base::ascii::Lower;

// Dotted-decimal IPv4 (no leading zeros) or RFC 4291 IPv6 with an optional non-empty zone.
std::optional<IPAddr> ParseIP(std::string_view text) {
  IPAddr ip;
  std::string body(text);
  if (body.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, body.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (auto pct = body.find('%'); pct != std::string::npos) {
    ip.zone = body.substr(pct + 1);
    body.resize(pct);
    if (ip.zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, body.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

bool Is4In6(const IPAddr& ip) {
  if (ip.v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[10] == 0xff && ip.b[11] == 0xff;
}

IPAddr Unmap(const IPAddr& ip) {
  if (!Is4In6(ip)) return ip;
  IPAddr out;
  out.v4 = true;
  std::copy(ip.b.begin() + 12, ip.b.end(), out.b.begin());
  return out;
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups compressed (the first
// when tied); IPv4-mapped addresses keep their dotted tail.
std::string Canonical(const IPAddr& ip) {
  if (ip.v4) return fmt::format("{}.{}.{}.{}", ip.b[0], ip.b[1], ip.b[2], ip.b[3]);
  std::string out;
  if (Is4In6(ip)) {
    out = fmt::format("::ffff:{}.{}.{}.{}", ip.b[12], ip.b[13], ip.b[14], ip.b[15]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip.b[2 * i] << 8 | ip.b[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

// 1 to 5 digits, no leading zero, at most 65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The rest after "*." or a plain domain: a dot inside, none at either end.
bool HasInnerDot(std::string_view s) {
  return s.find('.') != std::string_view::npos && s.front() != '.' && s.back() != '.';
}

std::optional<std::string> ValidateHostPattern(std::string_view host) {
  if (ParseIP(host)) return std::nullopt;
  if (host.find("://") != std::string_view::npos || host.find('/') != std::string_view::npos ||
      host.find(':') != std::string_view::npos) {
    return "must be a bare host, not a URL or host:port";
  }
  if (host == "localhost") return std::nullopt;
  if (host.starts_with("*.")) {
    std::string_view rest = host.substr(2);
    if (rest.empty() || !HasInnerDot(rest)) {
      return "*.x needs a domain with at least two labels under the wildcard";
    }
    if (rest.find("..") != std::string_view::npos) return "empty label";
    return std::nullopt;
  }
  if (host.find('*') == std::string_view::npos) {
    if (host.empty() || !HasInnerDot(host)) {
      return "a domain entry needs at least one dot (use an IP literal for addresses)";
    }
    return std::nullopt;
  }
  return "only the leading *. wildcard is supported";
}

}  // namespace

std::string CanonicalHost(std::string_view host) {
  std::string h = Lower(TrimSpace(host));
  if (h.empty() || h.find('%') != std::string::npos) return h;
  if (h.back() == '.') h.pop_back();
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  if (auto ip = ParseIP(h)) return Canonical(Unmap(*ip));
  return h;
}

bool IsIPLiteral(std::string_view host) { return ParseIP(CanonicalHost(host)).has_value(); }

HostPort SplitHostPortPattern(std::string_view text) {
  HostPort out{std::string(text), 0, false};
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return out;
    std::string_view inner = text.substr(1, close - 1);
    if (size_t pct = inner.find('%'); pct != std::string_view::npos) inner = inner.substr(0, pct);
    std::string_view tail = text.substr(close + 1);
    if (tail.empty()) return {CanonicalHost(inner), 0, false};
    if (tail.front() == ':') {
      if (auto port = ParsePort(tail.substr(1))) return {CanonicalHost(inner), *port, true};
    }
    return out;
  }
  size_t colons = std::count(text.begin(), text.end(), ':');
  if (colons == 0) return out;
  if (colons > 1) {
    std::string_view h = text.substr(0, text.find('%'));
    return {CanonicalHost(h), 0, false};
  }
  size_t colon = text.find(':');
  if (auto port = ParsePort(text.substr(colon + 1))) {
    return {std::string(text.substr(0, colon)), *port, true};
  }
  return out;
}

base::Result<Pattern> ParsePattern(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Error::New("empty domain pattern");
  if (std::count(t.begin(), t.end(), ':') >= 2 && !t.starts_with('[')) {
    return Error::New(
        fmt::format("{}: an IPv6 literal must be bracketed, e.g. [::1]", base::Quote(t)));
  }
  if (t == "*") return Pattern{"*", 0, false, "*", ""};
  HostPort hp = SplitHostPortPattern(t);
  if (hp.host.find(':') != std::string::npos && !IsIPLiteral(hp.host)) {
    return Error::New(fmt::format("{}: unbracketed IPv6 or stray colon", base::Quote(t)));
  }
  if (auto problem = ValidateHostPattern(hp.host)) {
    return base::Errorf("{}: {}", base::Quote(t), Error::New(*problem));
  }
  return Pattern{CanonicalHost(hp.host), hp.port, hp.has_port, std::string(t), ""};
}

}  // namespace oru::platform::security
