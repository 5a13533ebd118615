#include "platform/sandbox/credentials/registry.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"

namespace oru::platform::sandbox::credentials {

namespace {

std::string NormalHost(std::string_view h) { return base::ascii::Lower(base::ascii::TrimSpace(h)); }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool JwtShaped(std::string_view v) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace

std::string Registry::registerValue(const std::string& key, const std::string& real,
                                    const std::vector<std::string>& hosts_in) {
  std::set<std::string> hosts;
  for (const auto& h : hosts_in) hosts.insert(NormalHost(h));
  std::lock_guard lock(mu_);
  if (auto it = by_env_.find(key); it != by_env_.end() && it->second->real == real &&
                                   it->second->hosts == hosts) {
    return it->second->display;
  }
  auto e = std::make_shared<Entry>();
  e->sentinel = "orusentinel-" + base::RandomHex(16);
  e->real = real;
  e->env_name = key;
  e->hosts = std::move(hosts);
  e->display = e->sentinel;
  if (JwtShaped(real)) {
    std::string header = real.substr(0, real.find('.'));
    e->display = header + "." +
                 base::Base64UrlEncode(fmt::format("{{\"sub\":{}}}", base::Quote(e->sentinel))) +
                 ".masked-sig";
  }
  by_value_[e->sentinel] = e;
  by_env_[key] = e;
  return e->display;
}

std::string Registry::maskValue(const std::string& name, const std::string& value,
                                const std::vector<std::string>& extract,
                                const std::vector<std::string>& hosts) {
  std::string current = value;
  bool replaced = false;
  for (const auto& pattern : extract) {
    RE2 re("(" + pattern + ")", RE2::Quiet);
    if (!re.ok()) continue;
    std::vector<std::string> matches;
    re2::StringPiece input(current);
    re2::StringPiece m;
    while (!input.empty() && RE2::FindAndConsume(&input, re, &m)) {
      if (!m.empty()) matches.emplace_back(m);
      else if (!input.empty()) input.remove_prefix(1);
    }
    for (const auto& match : matches) {
      std::string display = registerValue(name + "#" + match, match, hosts);
      ReplaceAll(current, match, display);
      replaced = true;
    }
  }
  if (replaced) return current;
  return registerValue(name, value, hosts);
}

std::map<std::string, std::string> Registry::MaskEnvironment(
    const std::map<std::string, std::string>& env, const Sources& sources,
    const std::vector<std::string>& inject_hosts) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) {
    auto mode = sources.env_vars.find(name);
    if (mode != sources.env_vars.end() && mode->second == kModeDeny) continue;
    if (mode != sources.env_vars.end() && mode->second == kModeMask) {
      out[name] = maskValue(name, value, sources.extract, inject_hosts);
    } else {
      out[name] = value;
    }
  }
  return out;
}

bool Registry::Masked(std::string_view value) const {
  if (value.empty()) return false;
  std::lock_guard lock(mu_);
  if (by_value_.count(std::string(value))) return true;
  return std::any_of(by_env_.begin(), by_env_.end(),
                     [&](const auto& kv) { return kv.second->display == value; });
}

std::pair<std::string, bool> Registry::Real(std::string_view sentinel) const {
  std::lock_guard lock(mu_);
  auto it = by_value_.find(std::string(sentinel));
  if (it == by_value_.end()) return {"", false};
  return {it->second->real, true};
}

std::vector<std::shared_ptr<const Registry::Entry>> Registry::entriesFor(
    std::string_view host_in) const {
  std::string host = NormalHost(host_in);
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const Entry>> out;
  for (const auto& [_, e] : by_value_) {
    if (e->hosts.count(host)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Registry::RestoreInHeaders(std::string_view host, Channel channel,
                                                    std::vector<std::string> lines) const {
  if (channel != Channel::kInterceptedTLS) return lines;
  for (const auto& e : entriesFor(host)) {
    for (auto& line : lines) {
      ReplaceAll(line, e->display, e->real);
      if (e->display != e->sentinel) ReplaceAll(line, e->sentinel, e->real);
    }
  }
  return lines;
}

std::string Registry::RestoreInBody(std::string_view host, Channel channel,
                                    std::string body) const {
  if (channel != Channel::kInterceptedTLS) return body;
  for (const auto& e : entriesFor(host)) {
    ReplaceAll(body, e->display, e->real);
    if (e->display != e->sentinel) ReplaceAll(body, e->sentinel, e->real);
  }
  return body;
}

std::vector<std::string> Registry::MaskInHeaders(std::string_view host,
                                                 std::vector<std::string> lines) const {
  for (const auto& e : entriesFor(host)) {
    if (e->real.empty() || e->real == e->display) continue;
    for (auto& line : lines) ReplaceAll(line, e->real, e->display);
  }
  return lines;
}

std::string Registry::MaskInBody(std::string_view host, std::string body) const {
  for (const auto& e : entriesFor(host)) {
    if (e->real.empty() || e->real == e->display) continue;
    ReplaceAll(body, e->real, e->display);
  }
  return body;
}

Registry::BodyMasker Registry::MaskerFor(std::string_view host) const {
  BodyMasker m;
  for (const auto& e : entriesFor(host)) {
    if (e->real.empty() || e->real == e->display) continue;
    m.pairs_.emplace_back(e->real, e->display);
    m.keep_ = std::max(m.keep_, e->real.size() - 1);
  }
  // Longest first, so a value that contains another is replaced whole.
  std::sort(m.pairs_.begin(), m.pairs_.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return m;
}

std::string Registry::BodyMasker::Feed(std::string_view piece) {
  pending_.append(piece);
  if (pairs_.empty()) return std::exchange(pending_, {});
  for (const auto& [real, display] : pairs_) ReplaceAll(pending_, real, display);
  if (pending_.size() <= keep_) return {};
  // The last keep_ bytes may hold the start of a value whose rest is still to come.
  size_t cut = pending_.size() - keep_;
  std::string out = pending_.substr(0, cut);
  pending_.erase(0, cut);
  return out;
}

std::string Registry::BodyMasker::Finish() {
  for (const auto& [real, display] : pairs_) ReplaceAll(pending_, real, display);
  return std::exchange(pending_, {});
}

}  // namespace oru::platform::sandbox::credentials
