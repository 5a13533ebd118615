#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "model/provider/anthropic/client.h"

namespace oru::model::provider::anthropic {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kDefaultRegion = "us-central1";
constexpr std::string_view kVertexVersion = "vertex-2023-10-16";
constexpr size_t kMaxBodyBytes = 33554432;

bool ValidRegion(std::string_view region) {
  if (region.empty()) return false;
  return std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

base::Error NoProject() {
  return base::Error::New(
      "vertex: no project was given \u2014 set GOOGLE_VERTEX_PROJECT or configure the "
      "credentials' quota project");
}

}  // namespace

std::string vertexBaseURL(std::string_view region) {
  if (region.empty()) region = kDefaultRegion;
  if (region == "global") return "https://aiplatform.googleapis.com/";
  if (region == "eu") return "https://aiplatform.eu.rep.googleapis.com/";
  if (region == "us") return "https://aiplatform.us.rep.googleapis.com/";
  if (!ValidRegion(region)) return {};
  return fmt::format("https://{}-aiplatform.googleapis.com/", region);
}

base::Result<void> rewriteVertexRequest(base::HttpRequest* req, std::string_view region,
                                        std::string_view project) {
  if (req->body.empty()) return base::Ok();
  if (req->body.size() > kMaxBodyBytes) {
    return base::Error::New(fmt::format("vertex: request body exceeds {} bytes", kMaxBodyBytes));
  }
  OJson body = OJson::parse(req->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return base::Ok();  // sent as it is
  if (!body.contains("anthropic_version")) body["anthropic_version"] = kVertexVersion;

  auto url = base::Url::Parse(req->url);
  if (!url) return base::Errorf("vertex: {}", url.error());
  if (req->method == "POST" && url->Path() == "/v1/messages") {
    if (project.empty()) return NoProject();
    std::string model;
    bool stream = false;
    if (auto it = body.find("model"); it != body.end() && it->is_string()) {
      model = it->get<std::string>();
    }
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) {
      stream = it->get<bool>();
    }
    body.erase("model");
    url->SetPath(fmt::format("/v1/projects/{}/locations/{}/publishers/anthropic/models/{}:{}",
                             project, region, model, stream ? "streamRawPredict" : "rawPredict"));
  } else if (req->method == "POST" && url->Path() == "/v1/messages/count_tokens") {
    if (project.empty()) return NoProject();
    url->SetPath(fmt::format(
        "/v1/projects/{}/locations/{}/publishers/anthropic/models/count-tokens:rawPredict", project,
        region));
  }
  req->url = url->String();
  req->body = body.dump(-1, ' ', false, OJson::error_handler_t::replace);
  return base::Ok();
}

base::Result<std::shared_ptr<const messagesClient>> newVertexClient(const VertexOptions& options,
                                                                    base::Duration idle) {
  std::string region = options.region.empty() ? std::string(kDefaultRegion) : options.region;
  std::string base_url = options.endpoint.empty() ? vertexBaseURL(region) : options.endpoint;
  if (base_url.empty()) {
    // The region becomes part of a host name: one that is not a plain name could send the
    // Google token to another host.
    return base::Error::New(fmt::format("vertex: invalid region {:?}", region));
  }
  googleauth::Options auth;
  auth.scopes = {std::string(googleauth::kCloudPlatformScope)};
  auth.token_url = options.token_url;
  auth.access_token = options.access_token;
  auth.metadata_url = options.metadata_url;
  auto creds = googleauth::FindDefaultCredentials(auth);
  if (!creds) return creds.error().Wrap("vertex: application default credentials");
  std::string project = options.project.empty() ? creds->project_id : options.project;

  ClientOptions c;
  c.base_url = std::move(base_url);
  c.version_header = false;  // the version travels in the body
  c.tokens = creds->token_source;
  c.rewrite = [region, project](base::HttpRequest* req) {
    return rewriteVertexRequest(req, region, project);
  };
  c.idle = idle;
  return std::shared_ptr<const messagesClient>(std::make_shared<messagesClient>(std::move(c)));
}

}  // namespace oru::model::provider::anthropic
