#include "model/provider/compat/compat.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/version.h"
#include "foundation/httpx/httpx.h"
#include "foundation/textutil/textutil.h"
#include "model/provider/compat/body.h"
#include "model/provider/compat/stream.h"
#include "model/provider/endpoint.h"
#include "model/provider/errors.h"
#include "model/provider/platform/platform.h"
#include "model/provider/stream.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::compat {

namespace {

using Json = nlohmann::json;

constexpr base::Duration kDefaultIdle = std::chrono::seconds(120);
constexpr base::Duration kListTimeout = std::chrono::seconds(120);
constexpr long long kErrorTextBytes = 4096;
constexpr std::string_view kOpenCodeDomain = "opencode.ai";

using base::ascii::TrimSpace;

// The full address of path under base, refused when it would reach another origin: the key
// belongs to the configured endpoint only.
base::Result<std::string> Address(const std::string& base, std::string_view path) {
  std::string url = base + std::string(path);
  auto origin = HttpOrigin(base);
  if (!origin) {
    return base::Error::New(
        fmt::format("endpoint {:?} is not an http or https address", base::RedactUrl(base)));
  }
  if (HttpOrigin(url) != origin) {
    return base::Error::New(
        fmt::format("path {:?} leaves the endpoint {}", std::string(path), base::RedactUrl(base)));
  }
  return url;
}

base::Result<void> CheckHeaders(const base::HttpHeaders& headers) {
  for (const auto& [name, value] : headers.Fields()) {
    if (!base::ValidHttpToken(name)) {
      return base::Error::New(fmt::format("invalid header name {:?}", name));
    }
    if (!base::ValidHttpHeaderValue(value)) {
      return base::Error::New(fmt::format("invalid value for header {:?}", name));
    }
  }
  return base::Ok();
}

// The credential header ("Authorization" carries "Bearer <key>", another the bare key; none
// without a key), then the configured headers, which may replace it.
void SetClientHeaders(base::HttpHeaders& out, const std::string& api_key,
                      const std::string& auth_header,
                      const std::map<std::string, std::string>& headers) {
  if (!api_key.empty()) {
    if (auth_header == "Authorization") {
      out.Set("Authorization", "Bearer " + api_key);
    } else {
      out.Set(auth_header, api_key);
    }
  }
  for (const auto& [name, value] : headers) out.Set(name, value);
}

std::shared_ptr<base::HttpClient> MakeClient(base::Duration timeout, base::Duration header) {
  foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
  t.timeout = timeout;
  t.header_timeout = header;
  return std::make_shared<base::HttpClient>(t);
}

}  // namespace

std::unique_ptr<CompatClient> NewCompatClient(std::string endpoint, std::string api_key,
                                              std::string auth_header,
                                              std::map<std::string, std::string> headers,
                                              std::shared_ptr<base::HttpClient> http_client,
                                              base::Duration stream_idle) {
  std::unique_ptr<CompatClient> c(new CompatClient());
  if (stream_idle == base::Duration::zero()) stream_idle = kDefaultIdle;
  if (http_client) {
    c->client = http_client;
    c->streamClient = http_client;
  } else {
    c->client = MakeClient(kListTimeout, base::Duration::zero());
    c->streamClient =
        MakeClient(base::Duration::zero(),
                   stream_idle > base::Duration::zero() ? stream_idle : base::Duration::zero());
  }
  if (endpoint.ends_with('/')) endpoint.pop_back();
  c->baseURL = std::move(endpoint);
  c->apiKey = std::move(api_key);
  c->authHeader = auth_header.empty() ? "Authorization" : std::move(auth_header);
  c->headers = std::move(headers);
  c->streamIdle = stream_idle;
  return c;
}

base::Result<std::unique_ptr<standard::ModelStream>> CompatClient::Stream(
    const base::Context& ctx, std::string_view path, const standard::ModelRequest& request) const {
  const standard::ModelCompat compat = compatFor(request.model);
  std::string body = ORU_TRY(buildBody(request, compat));
  body = patchBody(std::move(body), request, compat);

  auto url = Address(baseURL, path.empty() ? "/chat/completions" : path);
  if (!url) return url.error().Wrap("create request");
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  SetClientHeaders(req.headers, apiKey, authHeader, headers);
  for (const auto& patch : platform::HeadersFor(request.model.ref.provider_id.String(), baseURL)) {
    req.headers.Set(patch.path, patch.Text());
  }
  if (baseURL.find(kOpenCodeDomain) != std::string::npos) {
    req.headers.Set("x-opencode-client", std::string("oru-") + base::kVersion);
    for (const std::string* id :
         {&request.session_id.String(), &request.turn_id.String(), &request.request_id.String()}) {
      if (!id->empty()) {
        req.headers.Set("x-opencode-session", *id);
        break;
      }
    }
  }
  if (auto ok = CheckHeaders(req.headers); !ok) return ok.error().Wrap("create request");

  auto resp = transport::OpenStream(ctx, streamClient, std::move(req));
  if (!resp) return RequestFailedError("provider request failed", resp.error()).ToError();

  if (resp->status < 200 || resp->status > 299) {
    std::string text = ReadErrorBody(*resp->body);
    std::string trimmed(TrimSpace(text));
    trimmed = foundation::textutil::Truncate(trimmed, kErrorTextBytes);
    if (trimmed.empty()) trimmed = std::string(StatusText(resp->status));
    return NormalizeHTTPError(resp->status,
                              fmt::format("provider returned HTTP {}: {}", resp->status, trimmed),
                              std::nullopt, {&resp->headers})
        .ToError();
  }

  return NewStreamResult(request, WatchBody(std::move(resp->body), streamIdle),
                         compat.UsageInStreaming());
}

base::Result<std::vector<standard::Model>> CompatClient::Models(
    const base::Context& ctx, std::string_view path,
    const standard::ProviderID& provider_id) const {
  auto url = Address(baseURL, path.empty() ? "/models" : path);
  if (!url) return url.error().Wrap("create models request");
  base::HttpRequest req;
  req.url = std::move(*url);
  SetClientHeaders(req.headers, apiKey, authHeader, headers);
  if (auto ok = CheckHeaders(req.headers); !ok) return ok.error().Wrap("create models request");

  auto resp = client->Do(ctx, req);
  if (!resp) return resp.error().Wrap("request models");
  if (resp->status < 200 || resp->status > 299) {
    std::string_view text = std::string_view(resp->body).substr(0, kErrorBodyBytes);
    std::string status = fmt::format("{} {}", resp->status, StatusText(resp->status));
    return base::Error::New(
        fmt::format("models endpoint returned {}: {}", TrimSpace(status), TrimSpace(text)));
  }
  std::vector<standard::Model> models;
  auto decoded =
      DecodeExternalJSON(resp->body, [&](const Json& v, bool fold) -> base::Result<void> {
        models.clear();
        if (!v.is_object()) return base::Error::New("json: the listing is not an object");
        const Json* data = FindMember(v, "data", fold);
        if (data == nullptr || data->is_null()) return base::Ok();
        if (!data->is_array()) return base::Error::New("json: member \"data\" is not an array");
        for (const Json& item : *data) {
          if (item.is_null()) continue;
          if (!item.is_object()) return base::Error::New("json: a listing entry is not an object");
          const Json* id = FindMember(item, "id", fold);
          if (id == nullptr || id->is_null()) continue;
          if (!id->is_string()) return base::Error::New("json: member \"id\" is not a string");
          std::string_view trimmed = TrimSpace(id->get_ref<const std::string&>());
          if (trimmed.empty()) continue;
          standard::Model m;
          m.ref.provider_id = provider_id;
          m.ref.model_id = standard::ModelID(id->get<std::string>());
          m.display_name = id->get<std::string>();
          models.push_back(std::move(m));
        }
        return base::Ok();
      });
  if (!decoded) return decoded.error().Wrap("decode models response");
  return models;
}

}  // namespace oru::model::provider::compat
