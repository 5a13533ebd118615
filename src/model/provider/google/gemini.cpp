#include "model/provider/google/gemini.h"

#include "model/provider/endpoint.h"

namespace oru::model::provider::google {

std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url,
                                      std::shared_ptr<base::HttpClient> client,
                                      base::Duration stream_idle,
                                      std::shared_ptr<const geminimedia::WavEncoder> wav) {
  std::unique_ptr<Provider> p(new Provider());
  if (base_url.empty()) base_url = kDefaultBaseURL;
  if (base_url.ends_with('/')) base_url.pop_back();
  p->id = standard::ProviderID(id.empty() ? "google" : std::move(id));
  p->name = name.empty() ? "Google Gemini" : std::move(name);
  p->apiKey = std::move(api_key);
  p->baseURL = std::move(base_url);
  p->streamIdle = stream_idle == base::Duration::zero() ? kDefaultStreamIdle : stream_idle;
  p->client = client ? std::move(client) : NewStreamingClient(p->streamIdle);
  p->wav = wav ? std::move(wav) : geminimedia::PCMWavEncoder();
  return p;
}

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(
    const base::Context& ctx, const standard::ModelRequest& request) {
  std::string url =
      baseURL + "/models/" + request.model.ref.model_id.String() + ":streamGenerateContent?alt=sse";
  // The key belongs to the configured endpoint: a model id must not steer it elsewhere.
  auto origin = HttpOrigin(baseURL);
  if (!origin || HttpOrigin(url) != origin) {
    return base::Error::New(fmt::format("create request: {} is not an endpoint for model {}",
                                        base::RedactUrl(baseURL),
                                        request.model.ref.model_id.String()));
  }
  base::HttpHeaders headers;
  // In a header, never in the URL, where proxies and logs would keep it.
  if (!apiKey.empty()) headers.Set("x-goog-api-key", apiKey);
  return StreamGenerateContent(ctx, client, url, std::move(headers), request, streamIdle, "gemini");
}

geminimedia::Endpoint Provider::MediaEndpoint(const standard::Model& model) const {
  geminimedia::Endpoint ep;
  ep.label = "gemini";
  ep.vendor = "google";
  ep.image_protocol = standard::kMediaProtocolGoogleGeminiImage;
  ep.client = client.get();
  ep.url = baseURL + "/models/" + geminimedia::PathEscape(model.ref.model_id.String()) +
           ":generateContent";
  ep.header_name = "x-goog-api-key";
  ep.header_value = apiKey;
  ep.wav = wav.get();
  return ep;
}

base::Result<std::vector<standard::GeneratedImage>> Provider::GenerateImage(
    const base::Context& ctx, const standard::Model& model, const standard::MediaProtocol& protocol,
    const standard::ImageRequest& request) {
  return geminimedia::GenerateImage(ctx, MediaEndpoint(model), protocol, request);
}

base::Result<standard::SpeechResult> Provider::Synthesize(const base::Context& ctx,
                                                          const standard::Model& model,
                                                          const standard::MediaProtocol& protocol,
                                                          const standard::SpeechRequest& request) {
  return geminimedia::Synthesize(ctx, MediaEndpoint(model), protocol, request);
}

}  // namespace oru::model::provider::google
