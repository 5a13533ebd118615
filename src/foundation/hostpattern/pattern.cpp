#include "foundation/hostpattern/pattern.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/netip.h"

namespace oru::foundation::hostpattern {
namespace {

using base::Error;

using base::ascii::Lower;
using base::ascii::TrimSpace;

std::optional<base::IPAddr> ParseIP(std::string_view text) { return base::IPAddr::Parse(text); }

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
  if (auto ip = ParseIP(h)) return ip->Unmap().String();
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

}  // namespace oru::foundation::hostpattern
