#include "model/provider/vertex/vertex.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/standard/structured_error.h"
#include "model/provider/errors.h"
#include "model/provider/google/gemini.h"

namespace oru::model::provider::vertex {

namespace {

// A location becomes part of a host name, so only a plain DNS label is taken.
bool IsHostLabel(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string ChooseBaseURL(const std::string& project, std::string location,
                          const std::string& base_url) {
  if (!base_url.empty()) return base_url;
  if (project.empty()) {
    return fmt::format("https://{}-{}/v1/publishers/google/models", kDefaultLocation, kHostSuffix);
  }
  if (location.empty()) location = kDefaultLocation;
  if (!IsHostLabel(location)) return {};
  return fmt::format("https://{}-{}/v1/projects/{}/locations/{}/publishers/google/models", location,
                     kHostSuffix, geminimedia::PathEscape(project), location);
}

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string project,
                                      std::string location, std::string token, std::string base_url,
                                      base::Duration stream_idle,
                                      std::shared_ptr<const geminimedia::WavEncoder> wav,
                                      googleauth::Options auth) {
  std::unique_ptr<Provider> p(new Provider());
  if (auth.scopes.empty()) auth.scopes = {std::string(googleauth::kCloudPlatformScope)};
  p->auth = std::move(auth);
  std::string chosen = ChooseBaseURL(project, std::move(location), base_url);
  while (chosen.ends_with('/')) chosen.pop_back();
  p->id = standard::ProviderID(id.empty() ? "google-vertex" : std::move(id));
  p->name = name.empty() ? "Google Vertex AI" : std::move(name);
  p->baseURL = std::move(chosen);
  p->token = std::move(token);
  p->streamIdle = stream_idle == base::Duration::zero() ? google::kDefaultStreamIdle : stream_idle;
  p->streamClient = google::NewStreamingClient(p->streamIdle);
  p->wav = wav ? std::move(wav) : geminimedia::PCMWavEncoder();
  return p;
}

base::Result<googleauth::Credentials> Provider::DefaultCredentials() {
  std::call_once(credsOnce, [&] { creds = googleauth::FindDefaultCredentials(auth); });
  return *creds;
}

base::Result<std::string> Provider::Authorization(const base::Context& ctx) {
  if (!token.empty()) return "Bearer " + token;
  auto found = DefaultCredentials();
  auto unauthorized = [](const base::Error& err) {
    standard::StructuredError e = standard::NewStructuredError(
        standard::kErrorClassPermanent, std::string(kCodeUnauthorized),
        "vertex: application default credentials: " + err.Message(), standard::kRecoveryPauseUser);
    e.cause = err;
    return e.ToError();
  };
  if (!found) return unauthorized(found.error());
  auto t = found->token_source->GetToken(ctx);
  if (!t) return unauthorized(t.error());
  return "Bearer " + t->access_token;
}

base::Result<std::string> Provider::ModelURL(const standard::Model& model,
                                             std::string_view operation,
                                             std::string_view label) const {
  if (baseURL.empty())
    return base::Error::New(fmt::format("{}: endpoint is not configured", label));
  return baseURL + "/" + geminimedia::PathEscape(model.ref.model_id.String()) +
         std::string(operation);
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  std::string url = ORU_TRY(ModelURL(request.model, ":streamGenerateContent?alt=sse", "vertex"));
  base::HttpHeaders headers;
  headers.Set("Authorization", ORU_TRY(Authorization(ctx)));
  return google::StreamGenerateContent(ctx, streamClient, url, std::move(headers), request,
                                       streamIdle, "vertex");
}

geminimedia::Endpoint Provider::MediaEndpoint(std::string url, std::string authorization) const {
  geminimedia::Endpoint ep;
  ep.label = "vertex";
  ep.vendor = "vertex";
  ep.image_protocol = standard::kMediaProtocolGoogleVertexImage;
  ep.client = &base::DefaultHttpClient();
  ep.url = std::move(url);
  ep.header_name = "Authorization";
  ep.header_value = std::move(authorization);  // always sent
  ep.wav = wav.get();
  return ep;
}

base::Result<std::vector<standard::GeneratedImage>> Provider::GenerateImage(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::ImageRequest& request) {
  std::string url = ORU_TRY(ModelURL(model, ":generateContent", "vertex media"));
  std::string authorization = ORU_TRY(Authorization(ctx));
  return geminimedia::GenerateImage(ctx, MediaEndpoint(std::move(url), std::move(authorization)),
                                    protocol, request);
}

base::Result<standard::SpeechResult> Provider::Synthesize(const base::Context& ctx,
                                                          const standard::Model& model,
                                                          const standard::MediaProtocol& protocol,
                                                          const standard::SpeechRequest& request) {
  std::string url = ORU_TRY(ModelURL(model, ":generateContent", "vertex media"));
  std::string authorization = ORU_TRY(Authorization(ctx));
  return geminimedia::Synthesize(ctx, MediaEndpoint(std::move(url), std::move(authorization)),
                                 protocol, request);
}

}  // namespace oru::model::provider::vertex
