#include "model/provider/mediaio/mediaio.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/curl_api.h"
#include "base/gofmt.h"
#include "base/http_client.h"

namespace oru::model::provider::mediaio {

namespace {

using base::Error;
using base::Errorf;
using base::Result;

constexpr auto kExchangeTimeout = std::chrono::seconds(60);
constexpr int kMaxRequests = 5;

// ---- addresses -------------------------------------------------------------------------

class PublicOnlyPolicy final : public AddressPolicy {
 public:
  Result<void> Check(const IpAddress& addr) const override {
    if (addr.IsNonPublic()) {
      return Error::New("media download: refusing non-public address " + addr.String());
    }
    return base::Ok();
  }
};

// ---- host checks -----------------------------------------------------------------------

Result<std::vector<IpAddress>> SystemResolve(const base::Context& ctx, const std::string& host) {
  return base::LookupIP(ctx, host);
}

struct Guard {
  const AddressPolicy* policy;
  Resolver resolver;
};

// Returns the checked addresses the host may be reached at.
Result<std::vector<IpAddress>> CheckPublicHost(const base::Context& ctx, const Guard& guard,
                                               const std::string& host) {
  if (host.empty()) return Error::New("media download: empty host");
  if (auto literal = IpAddress::Parse(host)) {
    ORU_TRY(guard.policy->Check(*literal));
    return std::vector<IpAddress>{*literal};
  }
  auto addrs = guard.resolver(ctx, host);
  if (!addrs) return Errorf("media download: resolve {}: {}", host, addrs.error());
  if (addrs->empty())
    return Error::New(fmt::format("media download: {} resolved to no address", host));
  for (const IpAddress& ip : *addrs) ORU_TRY(guard.policy->Check(ip));
  return std::move(*addrs);
}

// ---- URLs ------------------------------------------------------------------------------

struct CurlUrl {
  CURLU* h = base::curl::Lib().url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { base::curl::Lib().url_cleanup(h); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (base::curl::Lib().url_get(h, part, &out, flags) != CURLUE_OK) return {};
    std::string s = out != nullptr ? out : "";
    base::curl::Lib().free(out);
    return s;
  }
};

struct Target {
  std::string url;     // normal text form
  std::string scheme;  // lower case
  std::string host;    // no brackets
  std::string port;
};

Target FromHandle(const CurlUrl& u) {
  Target t;
  t.url = u.Get(CURLUPART_URL);
  t.scheme = base::ascii::Lower(u.Get(CURLUPART_SCHEME));
  t.host = u.Get(CURLUPART_HOST);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return t;
}

// Parses an absolute URL. nullopt with no error means "not an https URL with a host".
Result<std::optional<Target>> ParseTarget(std::string_view text) {
  // A text without a scheme parses as a relative reference: not an https URL.
  size_t colon = text.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(text[0]));
  for (size_t i = 1; has_scheme && i < colon; ++i) {
    char c = text[i];
    has_scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!has_scheme) {
    if (colon != std::string_view::npos && text.find('/') > colon) {
      return Error::New("parse " + base::Quote(text) + ": missing protocol scheme");
    }
    return std::optional<Target>();
  }
  if (base::ascii::Lower(std::string(text.substr(0, colon))) != "https")
    return std::optional<Target>();
  // curl would read "https:///x" or "https:x" as naming the host x; they name none.
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 ||
      std::string_view("/?#").find(rest[2]) != std::string_view::npos) {
    return std::optional<Target>();
  }
  CurlUrl u;
  std::string s(text);
  CURLUcode rc = base::curl::Lib().url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return std::optional<Target>();
  if (rc != CURLUE_OK)
    return Error::New("parse " + base::Quote(text) + ": " + base::curl::Lib().url_strerror(rc));
  Target t = FromHandle(u);
  if (t.host.empty()) return std::optional<Target>();
  return std::optional<Target>(std::move(t));
}

// ---- the download ----------------------------------------------------------------------

std::string ExchangeError(std::string_view url, std::string_view cause) {
  return fmt::format("Get {}: {}", base::Quote(base::RedactUrl(url)), cause);
}

// Names are pinned to the checked addresses; literals need no lookup.
std::optional<base::HttpPin> PinFor(const Target& t, const std::vector<IpAddress>& addrs) {
  if (IpAddress::Parse(t.host)) return std::nullopt;
  base::HttpPin pin{t.host, std::atoi(t.port.c_str()), {}};
  for (const IpAddress& ip : addrs) pin.addresses.push_back(ip.String());
  return pin;
}

Result<std::string> DownloadImpl(const base::Context& ctx, std::string_view raw, int64_t max_bytes,
                                 const Guard& guard, const std::string& ca_file) {
  static const Error kNotOk = Error::Sentinel("media download: status other than 200");
  const int64_t limit = max_bytes > 0 ? max_bytes : kDefaultDownloadMaxBytes;
  auto parsed = ParseTarget(base::ascii::TrimSpace(raw));
  if (!parsed) return Errorf("media download: parse url: {}", parsed.error());
  if (!*parsed) {
    return Error::New("media download: only https URLs are accepted, got " + base::Quote(raw));
  }
  const Target target = std::move(**parsed);
  auto checked = CheckPublicHost(ctx, guard, target.host);
  if (!checked) return checked.error();

  // The addresses checked for the current hop: the only ones a socket may open to.
  std::vector<IpAddress> allowed = std::move(*checked);
  std::optional<Error> refused_hop;
  int status = 0;
  std::string body;

  base::HttpRequest req;
  req.url = target.url;
  req.timeout = kExchangeTimeout;
  req.max_response_bytes = static_cast<size_t>(limit);
  req.max_redirects = kMaxRequests;
  // A proxy would resolve the name itself, out of reach of the address check.
  req.no_proxy = true;
  req.ca_file = ca_file;
  if (auto pin = PinFor(target, allowed)) req.pins.push_back(std::move(*pin));
  req.address_guard = [&](const base::HttpPeerAddress& peer) -> Result<void> {
    auto ip = IpAddress::Parse(peer.ip);
    if (!ip || std::find(allowed.begin(), allowed.end(), *ip) == allowed.end()) {
      return Error::New("connection to an unchecked address refused");
    }
    return base::Ok();
  };
  req.redirect = [&](base::HttpRedirect& hop) -> Result<void> {
    auto refuse = [&](const Error& cause) {
      refused_hop =
          Errorf("media download: {}", cause.WrapAs(ExchangeError(hop.to, cause.Message())));
      return cause;
    };
    if (hop.hop >= kMaxRequests) return refuse(Error::New("media download: too many redirects"));
    auto next = ParseTarget(hop.to);
    if (!next) return refuse(next.error());
    if (!*next) return refuse(Error::New("media download: redirect left https"));
    auto next_addrs = CheckPublicHost(ctx, guard, (*next)->host);
    if (!next_addrs) return refuse(next_addrs.error());
    allowed = std::move(*next_addrs);
    if (auto pin = PinFor(**next, allowed)) hop.pins.push_back(std::move(*pin));
    return base::Ok();
  };
  base::HttpStreamCallbacks callbacks{
      .on_head = [&](const base::HttpResponse& head) -> Result<void> {
        status = head.status;
        // The body of a failure is not read.
        return status == 200 ? base::Ok() : Result<void>(kNotOk);
      },
      .on_chunk = [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return base::Ok();
      },
  };

  auto resp = base::DefaultHttpClient().Stream(ctx, req, callbacks);
  if (resp && resp->status == 200) return body;
  if (resp) return Error::New(fmt::format("media download: HTTP {}", resp->status));
  const Error& err = resp.error();
  if (refused_hop) return *refused_hop;
  if (err.Is(kNotOk)) return Error::New(fmt::format("media download: HTTP {}", status));
  if (err.Is(base::ErrHttpTooLarge())) {
    return Error::New(fmt::format("media download: response exceeds {} bytes", limit));
  }
  if (status == 200) return Errorf("media download: read body: {}", err);
  return Errorf("media download: {}", err);
}

}  // namespace

const AddressPolicy& PublicAddresses() {
  static const PublicOnlyPolicy policy;
  return policy;
}

Result<std::string> Download(const base::Context& ctx, std::string_view url, int64_t max_bytes) {
  return Download(ctx, url, max_bytes, DownloadOptions{});
}

Result<std::string> Download(const base::Context& ctx, std::string_view url, int64_t max_bytes,
                             const DownloadOptions& options) {
  Guard guard{options.policy != nullptr ? options.policy : &PublicAddresses(),
              options.resolver ? options.resolver : Resolver(&SystemResolve)};
  try {
    return DownloadImpl(ctx, url, max_bytes, guard, options.ca_file);
  } catch (const std::exception& e) {
    return Error::New(std::string("media download: ") + e.what());
  }
}

std::string ImageMIME(std::string_view data) {
  if (data.empty()) return "image/png";
  data = data.substr(0, 512);
  using namespace std::string_view_literals;
  if (data.starts_with("\x00\x00\x01\x00"sv) || data.starts_with("\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (data.starts_with("BM")) return "image/bmp";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";
  if (data.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (data.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  return "image/png";
}

}  // namespace oru::model::provider::mediaio
