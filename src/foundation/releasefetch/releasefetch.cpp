#include "foundation/releasefetch/releasefetch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/url.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::releasefetch {
namespace {

constexpr int64_t kDefaultCap = 64LL << 20;
constexpr size_t kChecksumsLimit = 4u << 20;

base::HttpClient& OwnClient() {
  static base::HttpClient client([] {
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(120);
    return o;
  }());
  return client;
}

std::string JoinURL(std::string_view base_url, std::string_view name) {
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/{}", base_url, name);
}

bool IsHttps(std::string_view url) {
  auto u = base::Url::Parse(url);
  return u && u->Scheme() == "https";
}

struct Body {
  std::string bytes;
  bool head_seen = false;
  std::optional<base::Error> own_error;  // an error raised by the reading callbacks
};

// A GET whose body is read into memory; limit + 1 bytes at most, the rest left unread. Sets
// *request_failed when no answer arrived at all.
base::Result<Body> Get(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                       std::string_view user_agent, size_t limit, bool over_limit_fails,
                       bool* request_failed) {
  *request_failed = false;
  base::HttpRequest req;
  req.url = url;
  req.headers.Set("User-Agent", user_agent);
  req.redirect = internal::followRedirect;
  Body body;
  base::HttpStreamCallbacks cbs;
  cbs.on_head = [&](const base::HttpResponse& head) -> base::Result<void> {
    body.head_seen = true;
    if (head.status != 200) {
      body.own_error = base::Error::New(fmt::format("{} answered HTTP {}", url, head.status));
      return *body.own_error;
    }
    return base::Ok();
  };
  cbs.on_chunk = [&](std::string_view chunk) -> base::Result<void> {
    const size_t room = limit + 1 - body.bytes.size();
    body.bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    if (body.bytes.size() > limit) {
      if (!over_limit_fails) {
        body.bytes.resize(limit);
        return base::ErrHttpStopped();
      }
      body.own_error = base::Error::New(fmt::format("{} exceeds {} bytes", url, limit));
      return *body.own_error;
    }
    return base::Ok();
  };
  auto resp = client.Stream(ctx, req, cbs);
  if (!resp) {
    if (body.own_error) return *body.own_error;
    if (body.head_seen) return base::Errorf("read {}: {}", url, resp.error());
    *request_failed = true;
    return resp.error();
  }
  return body;
}

base::Result<std::string> download(const base::Context& ctx, base::HttpClient& client,
                                   std::string_view base_url, std::string_view artifact,
                                   std::string_view user_agent, size_t cap) {
  const std::string url = JoinURL(base_url, artifact);
  bool request_failed = false;
  auto body = Get(ctx, client, url, user_agent, cap, true, &request_failed);
  if (!body) return body.error();
  return std::move(body->bytes);
}

base::Result<std::string> publishedSum(const base::Context& ctx, base::HttpClient& client,
                                       std::string_view base_url, std::string_view artifact,
                                       std::string_view user_agent) {
  const std::string url = JoinURL(base_url, "checksums.txt");
  bool request_failed = false;
  auto body = Get(ctx, client, url, user_agent, kChecksumsLimit, false, &request_failed);
  if (!body) {
    if (request_failed) return base::Errorf("download checksums.txt: {}", body.error());
    return body.error();
  }
  std::string_view text = body->bytes;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() == 2 && fields[1] == artifact) {
      return base::ascii::Lower(fields[0]);
    }
  }
  return base::Error::New(
      fmt::format("{} lists no {}; refusing to install an unverifiable helper", url, artifact));
}

}  // namespace

namespace internal {

// The digest is only as good as the channel that delivered checksums.txt, so a hop from TLS to
// plain text is refused.
base::Result<void> followRedirect(const base::HttpRedirect& r) {
  if (IsHttps(r.from) && !IsHttps(r.to)) {
    return base::Error::New("redirect from https to another scheme refused");
  }
  return base::Ok();
}

}  // namespace internal

std::string HelperDownloadBaseURL() {
  const char* v = std::getenv("ORU_HELPER_DOWNLOAD_URL");
  if (v != nullptr && *v != '\0') return v;
  return std::string(kDefaultBaseURL);
}

base::Result<void> Fetch(const base::Context& ctx, std::string_view base_url,
                         std::string_view artifact, std::string_view destination,
                         std::string_view user_agent, int64_t max_bytes, base::HttpClient* client) {
  if (artifact.empty()) return base::Error::New("releasefetch: no artifact name");
  if (destination.empty()) {
    return base::Error::New(fmt::format("releasefetch: no destination for {}", artifact));
  }
  base::HttpClient& http = client != nullptr ? *client : OwnClient();
  const size_t cap = static_cast<size_t>(max_bytes > 0 ? max_bytes : kDefaultCap);

  auto data = download(ctx, http, base_url, artifact, user_agent, cap);
  if (!data) return base::Errorf("download {}: {}", artifact, data.error());
  const std::string want = ORU_TRY(publishedSum(ctx, http, base_url, artifact, user_agent));
  const std::string got = base::Sha256Hex(*data);
  if (got != want) {
    return base::Error::New(fmt::format(
        "refusing to install {}: checksum mismatch (checksums.txt says {}, the download hashes to "
        "{})",
        artifact, want, got));
  }
  const std::string dir = orupath::Dir(destination);
  if (auto r = fsstore::MkdirAll(dir, 0755); !r)
    return base::Errorf("create {}: {}", dir, r.error());
  if (auto r = fsstore::WriteFileAtomic(destination, *data, 0755); !r) {
    return base::Errorf("install {}: {}", destination, r.error());
  }
  return base::Ok();
}

}  // namespace oru::foundation::releasefetch
