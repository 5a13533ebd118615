#include "base/url.h"

#include <charconv>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The text with what looks like user info hidden, for error messages about text that did not
// parse.
std::string HideUserInfo(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "xxxxx" + std::string(text.substr(start + at));
}

// Percent escapes are whole and the bytes are no controls or spaces.
std::optional<std::string> CheckText(std::string_view s, std::string_view what) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return fmt::format("invalid character in {}", what);
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return fmt::format("invalid escape in {}", what);
      }
    }
  }
  return std::nullopt;
}

bool NeedsHost(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool ValidIPv6(std::string_view s) {
  // Hex groups, colons and an optional dotted IPv4 tail, with an optional "%25zone".
  size_t zone = s.find("%25");
  std::string_view addr = s.substr(0, zone);
  if (addr.empty() || addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return false;
  }
  if (zone != std::string_view::npos) {
    std::string_view z = s.substr(zone + 3);
    if (z.empty()) return false;
    for (char c : z) {
      if (!(IsUnreserved(c) || c == '%')) return false;
    }
  }
  return true;
}

// The parts of a reference (RFC 3986 appendix B), each still escaped.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Parts Split(std::string_view s) {
  Parts p;
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && IsAlpha(s[0]) &&
      s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view scheme = s.substr(0, colon);
    bool ok = true;
    for (char c : scheme) {
      if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      p.scheme = scheme;
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (query && c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string UrlOrigin::String() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 0 && port != DefaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Errorf("parse url {}: {}", Quote(HideUserInfo(text)), why);
  };
  if (text.empty()) return fail("empty url");
  Parts p = Split(text);
  if (!p.scheme) return fail("missing scheme");
  Url u;
  u.scheme_ = ascii::Lower(*p.scheme);
  if (auto bad = CheckText(p.path, "path")) return fail(*bad);
  if (p.query) {
    if (auto bad = CheckText(*p.query, "query")) return fail(*bad);
    u.query_ = std::string(*p.query);
  }
  if (p.fragment) {
    if (auto bad = CheckText(*p.fragment, "fragment")) return fail(*bad);
    u.fragment_ = std::string(*p.fragment);
  }
  u.path_ = std::string(p.path);
  if (p.authority) {
    u.has_authority_ = true;
    std::string_view authority = *p.authority;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (auto bad = CheckText(user, "user info")) return fail(*bad);
      for (char c : user) {
        if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%')) {
          return fail("invalid character in user info");
        }
      }
      u.has_user_info_ = true;
      u.user_info_ = std::string(user);
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view literal = host.substr(1, close - 1);
      if (!ValidIPv6(literal)) return fail("invalid IPv6 host");
      std::string_view rest = host.substr(close + 1);
      host = literal;
      if (!rest.empty()) {
        if (rest.front() != ':') return fail("invalid character after IPv6 host");
        port = rest.substr(1);
        has_port = true;
      }
    } else {
      size_t colon = host.rfind(':');
      if (colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        has_port = true;
      }
      if (auto bad = CheckText(host, "host")) return fail(*bad);
      for (char c : host) {
        if (!(IsUnreserved(c) || IsSubDelim(c) || c == '%'))
          return fail("invalid character in host");
      }
    }
    if (has_port && !port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
          !IsDigit(port.front())) {
        return fail(fmt::format("invalid port {}", Quote(port)));
      }
      u.port_ = static_cast<uint16_t>(value);
    }
    u.host_ = ascii::Lower(host);
    if (!u.path_.empty() && u.path_.front() != '/')
      return fail("path after host must begin with /");
  }
  if (NeedsHost(u.scheme_) && u.host_.empty()) return fail("missing host");
  return u;
}

std::string Url::Username() const {
  std::string_view user = user_info_;
  user = user.substr(0, user.find(':'));
  auto out = PathUnescape(user);
  return out ? *out : std::string(user);
}

std::optional<std::string> Url::Password() const {
  size_t colon = user_info_.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view pass = std::string_view(user_info_).substr(colon + 1);
  auto out = PathUnescape(pass);
  return out ? *out : std::string(pass);
}

uint16_t Url::EffectivePort() const { return port_ ? *port_ : DefaultPort(scheme_); }

std::string Url::HostPort() const {
  std::string out = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

void Url::SetQuery(const QueryParams& params) { query_ = EncodeQuery(params); }

void Url::ClearUserInfo() {
  has_user_info_ = false;
  user_info_.clear();
}

Result<QueryParams> Url::QueryParameters() const {
  if (!query_) return QueryParams{};
  return ParseQuery(*query_);
}

std::optional<std::string> Url::QueryValue(std::string_view name) const {
  auto params = QueryParameters();
  if (!params) return std::nullopt;
  for (const auto& [n, v] : *params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Result<Url> Url::ResolveReference(std::string_view ref) const {
  Parts r = Split(ref);
  if (r.scheme) return Parse(ref);
  // The result is checked as a whole by Parse below.
  Url t = *this;
  t.fragment_ = r.fragment ? std::optional<std::string>(std::string(*r.fragment)) : std::nullopt;
  if (r.authority) {
    std::string text = scheme_ + "://" + std::string(*r.authority) + RemoveDotSegments(r.path);
    if (r.query) text += "?" + std::string(*r.query);
    if (r.fragment) text += "#" + std::string(*r.fragment);
    return Parse(text);
  }
  if (r.path.empty()) {
    if (r.query) t.query_ = std::string(*r.query);
  } else {
    if (r.path.front() == '/') {
      t.path_ = RemoveDotSegments(r.path);
    } else {
      std::string merged;
      if (has_authority_ && path_.empty()) {
        merged = "/" + std::string(r.path);
      } else {
        size_t last = path_.rfind('/');
        merged = (last == std::string::npos ? std::string() : path_.substr(0, last + 1)) +
                 std::string(r.path);
      }
      t.path_ = RemoveDotSegments(merged);
    }
    t.query_ = r.query ? std::optional<std::string>(std::string(*r.query)) : std::nullopt;
  }
  return Parse(t.String());
}

Url Url::JoinPath(std::initializer_list<std::string_view> elements) const {
  Url out = *this;
  for (std::string_view e : elements) {
    while (e.starts_with('/')) e.remove_prefix(1);
    if (e.empty()) continue;
    if (!out.path_.ends_with('/')) out.path_ += '/';
    out.path_ += e;
  }
  return out;
}

UrlOrigin Url::Origin() const { return UrlOrigin{scheme_, host_, EffectivePort()}; }

std::string Url::String() const {
  std::string out = scheme_ + ":";
  if (has_authority_) {
    out += "//";
    if (has_user_info_) out += user_info_ + "@";
    out += HostPort();
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::Redacted() const {
  Url r = *this;
  r.ClearUserInfo();
  r.fragment_.reset();
  if (r.query_) {
    std::string q;
    std::string_view rest = *r.query_;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (piece.empty()) continue;
      if (!q.empty()) q += '&';
      q += std::string(piece.substr(0, piece.find('='))) + "=xxxxx";
    }
    r.query_ = q;
  }
  return r.String();
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

Result<QueryParams> ParseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name = ORU_TRY(QueryUnescape(piece.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) value = ORU_TRY(QueryUnescape(piece.substr(eq + 1)));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<HostAndPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Error::New(fmt::format("address {}: {}", hp, why)); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostAndPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace oru::base
