#include "platform/sandbox/credentials/registry.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/sigv4.h"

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
  if (auto it = by_env_.find(key);
      it != by_env_.end() && it->second->real == real && it->second->hosts == hosts) {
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
      if (!m.empty())
        matches.emplace_back(m);
      else if (!input.empty())
        input.remove_prefix(1);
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
  discoverSigV4Pairs(out, env);
  return out;
}

void Registry::discoverSigV4Pairs(const std::map<std::string, std::string>& masked,
                                  const std::map<std::string, std::string>& real) {
  auto id = masked.find("AWS_ACCESS_KEY_ID");
  if (id == masked.end() || !masked.count("AWS_SECRET_ACCESS_KEY") ||
      !id->second.starts_with("orusentinel-")) {
    return;
  }
  auto get = [&](const char* name) {
    auto it = real.find(name);
    return it == real.end() ? std::string() : it->second;
  };
  std::lock_guard lock(mu_);
  sigv4_[id->second] = {get("AWS_ACCESS_KEY_ID"), get("AWS_SECRET_ACCESS_KEY"),
                        get("AWS_SESSION_TOKEN")};
}

std::optional<Registry::SigV4Pair> Registry::sigv4PairFor(const std::string& key_id,
                                                          std::string_view host) const {
  std::lock_guard lock(mu_);
  std::string sentinel;
  if (sigv4_.count(key_id)) {
    sentinel = key_id;
  } else {
    for (const auto& [s, pair] : sigv4_) {
      if (pair.access_key_id == key_id) {
        sentinel = s;
        break;
      }
    }
  }
  if (sentinel.empty()) return std::nullopt;
  auto e = by_value_.find(sentinel);
  if (e == by_value_.end() || !e->second->hosts.count(NormalHost(host))) return std::nullopt;
  return sigv4_.at(sentinel);
}

namespace {

std::string HeaderName(const std::string& line) {
  size_t colon = line.find(':');
  return base::ascii::Lower(base::ascii::TrimSpace(line.substr(0, colon)));
}

std::string HeaderValue(const std::string& line) {
  size_t colon = line.find(':');
  return std::string(base::ascii::TrimSpace(colon == std::string::npos
                                                ? std::string_view(line)
                                                : std::string_view(line).substr(colon + 1)));
}

std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Result<std::string> CanonicalQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view seg = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (seg.empty()) continue;
    if (seg.find(';') != std::string_view::npos) {
      return base::Error::New("sigv4: invalid semicolon separator in query");
    }
    size_t eq = seg.find('=');
    auto name = FormDecode(seg.substr(0, eq));
    auto value = FormDecode(eq == std::string_view::npos ? "" : seg.substr(eq + 1));
    if (!name || !value) return base::Error::New("sigv4: invalid URL escape in query");
    params[*name].push_back(*value);
  }
  std::string out;
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += base::sigv4::UriEncode(name, false) + "=" + base::sigv4::UriEncode(v, false);
    }
  }
  return out;
}

base::Result<std::string> SignLines(const std::string& access_key_id, const std::string& secret,
                                    bool has_token, std::string_view method,
                                    std::string_view target, const std::string& date,
                                    const std::string& region, const std::string& service,
                                    std::vector<std::string>& lines, std::string_view body,
                                    const std::string& client_signed) {
  std::string amz_date, host;
  for (const auto& l : lines) {
    if (amz_date.empty() && HeaderName(l) == "x-amz-date") amz_date = HeaderValue(l);
    if (host.empty() && HeaderName(l) == "host") host = HeaderValue(l);
  }
  if (amz_date.empty()) return base::Error::New("sigv4: no x-amz-date header");
  if (host.empty()) return base::Error::New("sigv4: no host header");
  const std::string payload = base::Sha256Hex(body);
  for (auto& l : lines) {
    if (HeaderName(l) == "x-amz-content-sha256") l = "x-amz-content-sha256: " + payload;
  }
  size_t q = target.find('?');
  std::string uri(target.substr(0, q));
  std::string query =
      q == std::string_view::npos ? "" : ORU_TRY(CanonicalQuery(target.substr(q + 1)));
  std::set<std::string> names = {"host"};
  if (has_token) names.insert("x-amz-security-token");
  for (size_t start = 0; start <= client_signed.size();) {
    size_t semi = client_signed.find(';', start);
    std::string n = base::ascii::Lower(base::ascii::TrimSpace(
        std::string_view(client_signed)
            .substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
    if (!n.empty()) names.insert(n);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  std::string canonical_headers, signed_names;
  for (const auto& n : names) {
    std::string joined;
    bool found = false;
    for (const auto& l : lines) {
      if (HeaderName(l) != n) continue;
      joined += (found ? "," : "") + HeaderValue(l);
      found = true;
    }
    if (!found)
      return base::Error::New(fmt::format("sigv4: signed header {} is absent", base::Quote(n)));
    canonical_headers += n + ":" + joined + "\n";
    signed_names += (signed_names.empty() ? "" : ";") + n;
  }
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, uri, query,
                                      canonical_headers, signed_names, payload);
  std::string signature = base::sigv4::Signature(secret, amz_date, region, service, canonical);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     access_key_id, base::sigv4::Scope(date, region, service), signed_names,
                     signature);
}

}  // namespace

std::vector<std::string> Registry::ResignSigV4(std::string_view host, std::string_view method,
                                               std::string_view target,
                                               std::vector<std::string> lines,
                                               std::string_view body) const {
  auto auth = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return base::ascii::Lower(l).starts_with("authorization:");
  });
  if (auth == lines.end()) return lines;
  std::string value = HeaderValue(*auth);
  if (!value.starts_with("AWS4-HMAC-SHA256")) return lines;
  std::string_view fields = base::ascii::TrimSpace(std::string_view(value).substr(16));
  auto field = [&](std::string_view name) -> std::string {
    std::string key = std::string(name) + "=";
    for (size_t start = 0; start < fields.size();) {
      size_t sep = fields.find(", ", start);
      std::string_view f =
          fields.substr(start, sep == std::string_view::npos ? fields.npos : sep - start);
      if (f.starts_with(key)) return std::string(f.substr(key.size()));
      if (sep == std::string_view::npos) break;
      start = sep + 2;
    }
    return "";
  };
  std::vector<std::string> parts;
  std::string cred = field("Credential");
  for (size_t start = 0;;) {
    size_t slash = cred.find('/', start);
    parts.push_back(
        cred.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 5) return lines;
  auto pair = sigv4PairFor(parts[0], host);
  if (!pair) return lines;
  lines.erase(auth);
  if (!pair->session_token.empty()) {
    auto tok = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return base::ascii::Lower(l).starts_with("x-amz-security-token:");
    });
    std::string line = "x-amz-security-token: " + pair->session_token;
    if (tok != lines.end()) {
      *tok = line;
    } else {
      lines.push_back(line);
    }
  }
  auto signed_value =
      SignLines(pair->access_key_id, pair->secret_access_key, !pair->session_token.empty(), method,
                target, parts[1], parts[2], parts[3], lines, body, field("SignedHeaders"));
  if (signed_value) lines.push_back("Authorization: " + *signed_value);
  return lines;
}

bool Registry::Masked(std::string_view value) const {
  if (value.empty()) return false;
  std::lock_guard lock(mu_);
  if (by_value_.count(std::string(value))) return true;
  return std::any_of(by_env_.begin(), by_env_.end(),
                     [&](const auto& kv) { return kv.second->display == value; });
}

std::optional<std::string> Registry::Real(std::string_view sentinel) const {
  std::lock_guard lock(mu_);
  auto it = by_value_.find(std::string(sentinel));
  if (it == by_value_.end()) return std::nullopt;
  return it->second->real;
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
