#include "base/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/url.h"

namespace oru::base {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

struct URLParts {
  std::string scheme;
  std::string host;  // with the port when it is not the scheme's default
  std::string path;
  std::string query;
};

base::Result<URLParts> ParseURL(std::string_view url) {
  auto u = base::Url::Parse(url);
  if (!u) return base::Errorf("sigv4: {}", u.error());
  if (u->Host().empty()) return base::Error::New("sigv4: URL without host");
  URLParts p;
  p.scheme = u->Scheme();
  // Signed as the Host header is sent: the port only when it is not the scheme's default.
  const bool default_port =
      (p.scheme == "https" && u->Port() == 443) || (p.scheme == "http" && u->Port() == 80);
  p.host = u->HostPort();
  if (default_port) p.host.erase(p.host.rfind(':'));
  p.path = u->Path().empty() ? "/" : u->Path();
  p.query = u->RawQuery().value_or("");
  return p;
}

// The query's pairs sorted by name, then value; they are signed as sent.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    pairs.emplace_back(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string FormatTime(base::TimePoint now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

namespace sigv4 {

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Scope(std::string_view date, std::string_view region, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, service);
}

std::string Signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                      std::string_view service, std::string_view canonical_request) {
  const std::string_view date = amz_date.substr(0, 8);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, Scope(date, region, service),
                  Sha256Hex(canonical_request));
  std::string key = HmacSha256("AWS4" + std::string(secret), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  return HexEncode(HmacSha256(key, string_to_sign));
}

}  // namespace sigv4

base::Result<void> SignV4(base::HttpRequest* req, const AWSCredentials& creds,
                          std::string_view region, std::string_view service, base::TimePoint now) {
  URLParts url = ORU_TRY(ParseURL(req->url));
  const std::string amz_date = FormatTime(now, "%Y%m%dT%H%M%SZ");
  const std::string date = amz_date.substr(0, 8);

  req->headers.Set("Host", url.host);
  req->headers.Set("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) req->headers.Set("X-Amz-Security-Token", creds.session_token);

  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const char* name : {"content-type", "host", "x-amz-date", "x-amz-security-token"}) {
    if (req->headers.Has(name))
      signed_headers.emplace_back(name, std::string(ascii::TrimBlanks(req->headers.Get(name))));
  }
  std::string canonical_headers, header_names;
  for (const auto& [name, value] : signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!header_names.empty()) header_names += ';';
    header_names += name;
  }
  // Services other than S3 sign the path encoded once more.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req->method, sigv4::UriEncode(url.path, true),
                  CanonicalQuery(url.query), canonical_headers, header_names, Sha256Hex(req->body));
  const std::string scope = sigv4::Scope(date, region, service);
  const std::string signature =
      sigv4::Signature(creds.secret_access_key, amz_date, region, service, canonical_request);
  req->headers.Set("Authorization",
                   fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                               creds.access_key_id, scope, header_names, signature));
  return base::Ok();
}

}  // namespace oru::base
