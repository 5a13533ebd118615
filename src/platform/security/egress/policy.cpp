#include "platform/security/egress/policy.h"

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::platform::security::egress {

namespace internal {

bool matchesHost(const Pattern& p, std::string_view host) {
  if (p.host == "*") return true;
  if (p.host.starts_with("*.")) {
    if (IsIPLiteral(host)) return false;
    std::string_view suffix = std::string_view(p.host).substr(1);
    return host.size() > suffix.size() && host.ends_with(suffix);
  }
  return host == p.host;
}

}  // namespace internal

bool Matches(const Pattern& p, std::string_view canonical_host, uint16_t port) {
  if (p.has_port && p.port != port) return false;
  return internal::matchesHost(p, canonical_host);
}

bool MatchesHost(const Pattern& p, std::string_view host) {
  return internal::matchesHost(p, CanonicalHost(host));
}

bool IPRule::Contains(const base::IPAddr& addr, uint16_t p) const {
  if (has_port && port != p) return false;
  return prefix.Contains(addr.Unmap());
}

base::Result<Policy> NewPolicy(const std::vector<std::string>& allowed,
                               const std::vector<std::string>& denied, bool permit_unlisted) {
  Policy policy;
  policy.permit_unlisted_ = permit_unlisted;
  for (const auto& entry : denied) {
    if (base::ascii::TrimSpace(entry) == "*") {
      policy.denied_.push_back(Pattern{"*", 0, false, "*", ""});
      continue;
    }
    auto p = ParsePattern(entry);
    if (!p) return base::Errorf("deniedDomains: {}", p.error());
    policy.denied_.push_back(std::move(*p));
  }
  for (const auto& entry : allowed) {
    if (base::ascii::TrimSpace(entry) == "*") {
      return base::Error::New(fmt::format(
          "allowedDomains: {}: a bare wildcard is not an allow list, it is the off switch",
          base::Quote(entry)));
    }
    auto p = ParsePattern(entry);
    if (!p) return base::Errorf("allowedDomains: {}", p.error());
    bool derive = !p->has_port && !IsIPLiteral(p->host) && !p->host.starts_with("*.");
    std::string host = p->host;
    policy.allowed_.push_back(std::move(*p));
    if (derive) {
      if (auto sub = ParsePattern("*." + host)) policy.allowed_.push_back(std::move(*sub));
    }
  }
  return policy;
}

Decision Policy::Decide(std::string_view host_in, uint16_t port) const {
  std::string host = CanonicalHost(host_in);
  if (host.empty()) return {false, "the destination host is empty"};
  for (const auto& p : denied_) {
    if (Matches(p, host, port)) {
      return {false, p.reason.empty() ? "the destination matches a deny rule" : p.reason};
    }
  }
  for (const auto& p : allowed_) {
    if (Matches(p, host, port)) return {true, ""};
  }
  if (permit_unlisted_) return {true, ""};
  return {false, "the destination is not on the allow list"};
}

namespace {

std::optional<IPRule> RuleOf(const Pattern& p, bool keep_port) {
  auto ip = base::IPAddr::Parse(p.host);
  if (!ip) return std::nullopt;
  IPRule r;
  r.prefix = base::IPPrefix{*ip, ip->Bits()};
  if (keep_port) {
    r.port = p.port;
    r.has_port = p.has_port;
  }
  return r;
}

}  // namespace

std::vector<IPRule> Policy::DeniedIPRules() const {
  std::vector<IPRule> out;
  for (const auto& p : denied_) {
    if (auto r = RuleOf(p, false)) out.push_back(*r);
  }
  return out;
}

std::vector<IPRule> Policy::AllowedIPRules() const {
  std::vector<IPRule> out;
  for (const auto& p : allowed_) {
    if (auto r = RuleOf(p, true)) out.push_back(*r);
  }
  return out;
}

}  // namespace oru::platform::security::egress
