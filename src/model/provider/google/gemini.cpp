#include "model/provider/google/gemini.h"

#include <curl/curl.h>

namespace oru::model::provider::google {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "scheme://host:port" of an http(s) URL, empty when it has none.
std::string OriginOf(const std::string& url) {
  CURLU* h = curl_url();
  std::string origin;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string s = Lower(scheme);
      if ((s == "http" || s == "https") && *host != '\0') origin = s + "://" + Lower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return origin;
}

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url, std::shared_ptr<base::HttpClient> client,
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

base::Result<std::unique_ptr<standard::ModelStream>> Provider::Stream(const base::Context& ctx,
                                                                      const standard::ModelRequest& request) {
  std::string url = baseURL + "/models/" + request.model.ref.model_id.String() + ":streamGenerateContent?alt=sse";
  // The key belongs to the configured endpoint: a model id must not steer it elsewhere.
  std::string origin = OriginOf(baseURL);
  if (origin.empty() || OriginOf(url) != origin) {
    return base::Error::New(fmt::format("create request: {} is not an endpoint for model {}",
                                        base::RedactUrl(baseURL), request.model.ref.model_id.String()));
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
  ep.url = baseURL + "/models/" + geminimedia::PathEscape(model.ref.model_id.String()) + ":generateContent";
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

base::Result<standard::SpeechResult> Provider::Synthesize(const base::Context& ctx, const standard::Model& model,
                                                          const standard::MediaProtocol& protocol,
                                                          const standard::SpeechRequest& request) {
  return geminimedia::Synthesize(ctx, MediaEndpoint(model), protocol, request);
}

}  // namespace oru::model::provider::google
