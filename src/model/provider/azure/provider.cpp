#include "model/provider/azure/provider.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/http_client.h"
#include "model/provider/compat/compat.h"
#include "model/provider/errors.h"
#include "model/provider/images.h"
#include "model/provider/mediaio/mediaio.h"
#include "model/provider/openai/apiclient/apiclient.h"

namespace oru::model::provider::azure {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxAnswerBytes = 64u << 20;
constexpr size_t kErrorSnippetBytes = 512;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Hex(unsigned char c) { return fmt::format("%{:02X}", c); }

// One path segment: "/", ";", ",", "?" and everything outside the unreserved and the other
// reserved characters are escaped.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    out += keep ? std::string(1, static_cast<char>(c)) : Hex(c);
  }
  return out;
}

// A query value: space as "+", everything but the unreserved characters escaped.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += Hex(c);
    }
  }
  return out;
}

std::string ReferenceExtension(std::string_view mime) {
  std::string type = base::ascii::Lower(mime);
  if (type == "image/gif") return ".gif";
  if (type == "image/jpg" || type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  return ".png";
}

}  // namespace

// The deployment is one path segment and the version one query value, so a name holding "/",
// "?", "#" or a dot segment cannot reach another endpoint.
std::string chatPath(std::string_view deployment, std::string_view api_version) {
  std::string segment = PathEscape(deployment);
  if (segment == "." || segment == "..")
    segment = std::string(segment.size() == 1 ? "%2E" : "%2E%2E");
  std::string path = fmt::format("/openai/deployments/{}/chat/completions?api-version={}", segment,
                                 QueryEscape(api_version));
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
    out.push_back(path[i]);
  }
  return out;
}

Provider::~Provider() = default;

std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url, std::string api_version,
                                      base::Duration idle) {
  std::unique_ptr<Provider> p(new Provider());
  p->compat = compat::NewCompatClient(base_url, api_key, "api-key", {}, nullptr, idle);
  while (base_url.ends_with('/')) base_url.pop_back();
  p->baseURL = std::move(base_url);
  p->apiKey = std::move(api_key);
  p->id = standard::ProviderID(id.empty() ? std::string("azure") : std::move(id));
  p->name = name.empty() ? std::string("Azure OpenAI") : std::move(name);
  p->apiVersion = api_version.empty() ? std::string(kDefaultAPIVersion) : std::move(api_version);
  return p;
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  return compat->Stream(ctx, chatPath(request.model.ref.model_id.String(), apiVersion), request);
}

base::Result<std::vector<standard::GeneratedImage>> Provider::GenerateImage(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::ImageRequest& request) {
  if (protocol != standard::kMediaProtocolAzureImages) {
    return base::Error::New("azure provider cannot generate images with protocol " +
                            base::Quote(protocol.String()));
  }
  if (openai::apiclient::TrimSpace(request.prompt).empty()) {
    return base::Error::New("azure images: prompt is required");
  }
  if (baseURL.empty()) return base::Error::New("azure images: provider endpoint is empty");
  std::string deployment(openai::apiclient::TrimSpace(model.ref.model_id.String()));
  if (deployment.empty()) return base::Error::New("azure images: deployment name is empty");

  if (request.references.empty()) {
    nlohmann::ordered_json body = {{"prompt", request.prompt}};
    if (request.count != 0) body["n"] = request.count;
    if (!request.size.empty()) body["size"] = request.size;
    if (!request.quality.empty()) body["quality"] = request.quality;
    std::string url = fmt::format("{}/openai/deployments/{}/images/generations?api-version={}",
                                  baseURL, PathEscape(deployment), QueryEscape(apiVersion));
    return post(ctx, url, "application/json",
                body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                request.download_max_bytes);
  }

  std::vector<openai::apiclient::FormPart> parts;
  const char* field = request.references.size() == 1 ? "image" : "image[]";
  for (size_t i = 0; i < request.references.size(); ++i) {
    const standard::ImageReference& ref = request.references[i];
    std::string mime = ref.mime_type.empty() ? mediaio::ImageMIME(ref.data) : ref.mime_type;
    parts.push_back({.name = field,
                     .file_name = fmt::format("reference-{}{}", i + 1, ReferenceExtension(mime)),
                     .content_type = "application/octet-stream",
                     .data = ref.data});
  }
  parts.push_back({.name = "prompt", .data = request.prompt});
  if (request.count > 0) parts.push_back({.name = "n", .data = std::to_string(request.count)});
  if (!request.size.empty()) parts.push_back({.name = "size", .data = request.size});
  if (!request.quality.empty()) parts.push_back({.name = "quality", .data = request.quality});
  openai::apiclient::Form form = openai::apiclient::BuildForm(parts);
  std::string url = fmt::format("{}/openai/deployments/{}/images/edits?api-version={}", baseURL,
                                PathEscape(deployment), QueryEscape(apiVersion));
  return post(ctx, url, form.content_type, std::move(form.body), request.download_max_bytes);
}

base::Result<std::vector<standard::GeneratedImage>> Provider::post(const base::Context& ctx,
                                                                   const std::string& url,
                                                                   const std::string& content_type,
                                                                   std::string body,
                                                                   int64_t download_max) const {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers.Set("Content-Type", content_type);
  req.headers.Set("api-key", apiKey);
  if (!base::ValidHttpHeaderValue(apiKey)) {
    return base::Errorf("azure images: build request: {}",
                        base::Error::New("invalid value for header \"api-key\""));
  }
  std::string answer;
  base::HttpStreamCallbacks cbs;
  cbs.on_chunk = [&](std::string_view chunk) -> base::Result<void> {
    size_t room = kMaxAnswerBytes - answer.size();
    answer.append(chunk.substr(0, room));
    return chunk.size() >= room ? base::Result<void>(base::ErrHttpStopped()) : base::Ok();
  };
  auto resp = base::DefaultHttpClient().Stream(ctx, req, cbs);
  if (!resp) return base::Errorf("azure images: {}", resp.error());
  if (resp->status != 200) {
    std::string text =
        answer.size() > kErrorSnippetBytes ? answer.substr(0, kErrorSnippetBytes) + "..." : answer;
    return base::Error::New(fmt::format("azure images: HTTP {}: {}", resp->status, text));
  }

  auto decoded = DecodeImageItems(answer);
  if (!decoded) return base::Errorf("azure images: decode response: {}", decoded.error());
  const std::vector<ImageItem>& items = *decoded;

  std::vector<standard::GeneratedImage> out;
  for (const ImageItem& item : items) {
    std::string bytes;
    if (!item.b64_json.empty()) {
      auto raw = base::Base64Decode(item.b64_json);
      if (!raw) return base::Errorf("azure images: decode base64: {}", raw.error());
      bytes = std::move(*raw);
    } else if (!item.url.empty()) {
      // The address comes from the answer: fetched without the key, from public hosts only.
      bytes = ORU_TRY(mediaio::Download(ctx, item.url, download_max));
    }
    if (bytes.empty()) continue;
    standard::GeneratedImage image;
    image.mime_type = mediaio::ImageMIME(bytes);
    image.data = std::move(bytes);
    image.revised_prompt = item.revised_prompt;
    out.push_back(std::move(image));
  }
  if (out.empty()) return base::Error::New("azure images: response contained no image");
  return out;
}

}  // namespace oru::model::provider::azure
