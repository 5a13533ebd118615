// URLs (RFC 3986): parsing with the scheme and host in lower case, reference resolution, path
// joining, query escaping and building, origins, and a redacted form for errors and logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oru::base {

// Scheme, host and effective port: what the same-origin rule compares.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;  // 0 when neither given nor known for the scheme

  bool operator==(const UrlOrigin&) const = default;
  // "https://example.com:8443"; the port only when it is not the scheme's default.
  std::string String() const;
};

// Query parameters in their order; names may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  Url() = default;

  // An absolute URL. Refuses a missing scheme, control characters and spaces anywhere, bad
  // percent escapes, a malformed host or port, and a missing host for http, https, ws and wss.
  // Errors begin with "parse url " and the quoted text without its user info.
  static Result<Url> Parse(std::string_view text);

  const std::string& Scheme() const { return scheme_; }
  bool HasAuthority() const { return has_authority_; }
  // Exactly as written, still escaped; empty when there is none.
  const std::string& UserInfo() const { return user_info_; }
  bool HasUserInfo() const { return has_user_info_; }
  // The user name and password, unescaped.
  std::string Username() const;
  std::optional<std::string> Password() const;
  // Lower case; an IPv6 literal without its brackets.
  const std::string& Host() const { return host_; }
  std::optional<uint16_t> Port() const { return port_; }
  // The given port, else the scheme's (80, 443, ...), else 0.
  uint16_t EffectivePort() const;
  // "host" or "host:port", with an IPv6 literal in brackets.
  std::string HostPort() const;
  // Still escaped, as written.
  const std::string& Path() const { return path_; }
  // Without the "?"; none when there is no "?".
  const std::optional<std::string>& RawQuery() const { return query_; }
  const std::optional<std::string>& Fragment() const { return fragment_; }

  void SetPath(std::string path) { path_ = std::move(path); }
  void SetRawQuery(std::optional<std::string> query) { query_ = std::move(query); }
  void SetQuery(const QueryParams& params);
  void SetFragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }
  void ClearUserInfo();

  // The query's parameters, unescaped; malformed escapes fail.
  Result<QueryParams> QueryParameters() const;
  // The first value of name, unescaped.
  std::optional<std::string> QueryValue(std::string_view name) const;

  // ref resolved against this URL as its base (RFC 3986 section 5.2).
  Result<Url> ResolveReference(std::string_view ref) const;
  // This URL with the elements appended to its path, one "/" between each; the query and
  // fragment are kept.
  Url JoinPath(std::initializer_list<std::string_view> elements) const;

  UrlOrigin Origin() const;
  bool SameOrigin(const Url& other) const { return Origin() == other.Origin(); }

  std::string String() const;
  // String() without the user info, with every query value replaced by "xxxxx" and without
  // the fragment: safe for error texts and logs.
  std::string Redacted() const;

  bool operator==(const Url&) const = default;

 private:
  std::string scheme_;
  bool has_authority_ = false;
  bool has_user_info_ = false;
  std::string user_info_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Escapes for a query name or value (application/x-www-form-urlencoded: space becomes "+").
std::string QueryEscape(std::string_view s);
// Escapes for one path segment ("/" and "?" escaped too).
std::string PathEscape(std::string_view s);
// Undoes QueryEscape: "+" is a space; a malformed "%" escape fails.
Result<std::string> QueryUnescape(std::string_view s);
// Undoes percent escapes only ("+" stays).
Result<std::string> PathUnescape(std::string_view s);
// "a=1&b=x+y", in the given order.
std::string EncodeQuery(const QueryParams& params);
// Splits on "&"; a name without "=" gets an empty value; empty pieces are skipped.
Result<QueryParams> ParseQuery(std::string_view query);

struct HostAndPort {
  std::string host;  // an IPv6 literal without its brackets
  std::string port;  // as written; may be empty or a service name
};
// Splits "host:port" or "[host]:port" as network addresses are written. Errors read
// "address <text>: missing port in address" (or "too many colons", "missing ']'", "unexpected
// '['" / "']'").
Result<HostAndPort> SplitHostPort(std::string_view hostport);
// "host:port", with a host that holds a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace oru::base
