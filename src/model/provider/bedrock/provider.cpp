#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "foundation/httpx/httpx.h"
#include "foundation/textutil/textutil.h"
#include "model/provider/bedrock/bedrock.h"
#include "model/provider/bedrock/converse.h"
#include "model/provider/errors.h"
#include "model/provider/stream.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::bedrock {

namespace {

constexpr base::Duration kDefaultIdle = std::chrono::seconds(120);
constexpr long long kErrorTextBytes = 4096;
constexpr std::string_view kService = "bedrock";

// The region becomes part of the default host name, so only a plain name may form it.
bool ValidRegion(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A path segment with every byte but the unreserved ones escaped: model ids and ARNs carry
// ":" and "/".
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string region,
                                      std::string api_key, std::string base_url,
                                      std::shared_ptr<base::HttpClient> client,
                                      base::Duration stream_idle, AWSCredentials aws) {
  std::unique_ptr<Provider> p(new Provider());
  p->id = standard::ProviderID(id.empty() ? "bedrock" : id);
  p->name = name.empty() ? "Amazon Bedrock" : std::move(name);
  p->region = region.empty() ? "us-east-1" : std::move(region);
  p->apiKey = std::move(api_key);
  p->aws = std::move(aws);
  if (stream_idle == base::Duration::zero()) stream_idle = kDefaultIdle;
  p->streamIdle = stream_idle;
  if (base_url.empty() && ValidRegion(p->region)) {
    base_url = fmt::format("https://bedrock-runtime.{}.amazonaws.com", p->region);
  }
  if (base_url.ends_with('/')) base_url.pop_back();
  p->baseURL = std::move(base_url);
  if (!client) {
    foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
    t.timeout = base::Duration::zero();
    if (stream_idle > base::Duration::zero()) t.header_timeout = stream_idle;
    client = std::make_shared<base::HttpClient>(t);
  }
  p->client = std::move(client);
  return p;
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  if (baseURL.empty()) {
    return base::Error::New(fmt::format("create request: invalid region {:?}", region));
  }
  if (!baseURL.starts_with("https://") && !baseURL.starts_with("http://")) {
    return base::Error::New(fmt::format("create request: endpoint {:?} is not an http address",
                                        base::RedactUrl(baseURL)));
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/model/{}/converse-stream", baseURL,
                        EscapeSegment(request.model.ref.model_id.String()));
  req.body = ORU_TRY(converseBody(request));
  req.headers.Set("Content-Type", "application/json");
  if (!apiKey.empty()) {
    req.headers.Set("Authorization", "Bearer " + apiKey);
  } else if (!aws.Empty()) {
    if (auto ok = SignV4(&req, aws, region, kService, base::Now()); !ok) {
      return ok.error().Wrap("create request");
    }
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!base::ValidHttpHeaderValue(value)) {
      return base::Error::New(fmt::format("create request: invalid value for header {:?}", name));
    }
  }

  auto resp = transport::OpenStream(ctx, client, std::move(req));
  if (!resp) return NormalizeGenericError(resp.error())->ToError();

  if (resp->status < 200 || resp->status > 299) {
    std::string text = ReadErrorBody(*resp->body);
    return NormalizeHTTPError(resp->status,
                              fmt::format("bedrock api error (status {}): {}", resp->status,
                                          foundation::textutil::Truncate(text, kErrorTextBytes)),
                              std::nullopt, {&resp->headers})
        .ToError();
  }

  return newStreamResult(request, WatchBody(std::move(resp->body), streamIdle));
}

}  // namespace oru::model::provider::bedrock
