// The client of the Gemini API's native streamGenerateContent operation, read without a vendor
// library, plus Gemini image generation and speech synthesis. The request body and the stream
// reader are shared with the Vertex AI client, which speaks the same format.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"
#include "model/provider/geminimedia/geminimedia.h"

namespace oru::model::provider::google {

namespace standard = foundation::standard;

inline constexpr std::string_view kDefaultBaseURL =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr base::Duration kDefaultStreamIdle = std::chrono::seconds(120);
// The provider metadata of a tool call that holds the part's thoughtSignature (a JSON string),
// sent back on the same part when the call is replayed.
inline constexpr std::string_view kThoughtSignatureKey = "thoughtSignature";

class Provider final : public standard::Provider,
                       public standard::ImageGenerator,
                       public standard::SpeechSynthesizer {
 public:
  standard::ProviderID ID() const override { return id; }
  std::string Name() const override { return name; }
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;

  base::Result<std::vector<standard::GeneratedImage>> GenerateImage(
      const base::Context& ctx, const standard::Model& model,
      const standard::MediaProtocol& protocol, const standard::ImageRequest& request) override;
  base::Result<standard::SpeechResult> Synthesize(const base::Context& ctx,
                                                  const standard::Model& model,
                                                  const standard::MediaProtocol& protocol,
                                                  const standard::SpeechRequest& request) override;

  const std::string& BaseURL() const { return baseURL; }

 private:
  friend std::unique_ptr<Provider> NewProvider(std::string id, std::string name,
                                               std::string api_key, std::string base_url,
                                               std::shared_ptr<base::HttpClient> client,
                                               base::Duration stream_idle,
                                               std::shared_ptr<const geminimedia::WavEncoder> wav);
  Provider() = default;
  geminimedia::Endpoint MediaEndpoint(const standard::Model& model) const;

  standard::ProviderID id;
  std::string name;
  std::string apiKey;  // empty: no credential travels at all
  std::string baseURL;
  std::shared_ptr<base::HttpClient> client;
  base::Duration streamIdle{0};
  std::shared_ptr<const geminimedia::WavEncoder> wav;
};

// Empty id, name or base URL take the defaults ("google", "Google Gemini", kDefaultBaseURL);
// one trailing "/" of the base URL goes. stream_idle 0 means 120 s, a negative one turns the idle
// guard and the response-header time-out off. Without a client one is built whose response
// headers must arrive within the idle window. wav wraps raw speech samples as WAV files; none:
// the built-in encoder.
std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url,
                                      std::shared_ptr<base::HttpClient> client,
                                      base::Duration stream_idle,
                                      std::shared_ptr<const geminimedia::WavEncoder> wav = nullptr);

// The generateContent body of a request: prepared messages as contents, system text, tool
// declarations and the generation settings that are set.
base::Result<std::string> EncodeRequestBody(const standard::ModelRequest& request);

// Posts the body of request to url with the given headers (Content-Type is added) and returns
// the answer's event stream. A status outside 2xx is a structured error whose message begins
// with "<label> api error". A stream that ends before any finish reason fails with the
// transient provider.stream_closed error; lines longer than 8 MiB fail the stream.
base::Result<std::unique_ptr<standard::ModelStream>> StreamGenerateContent(
    const base::Context& ctx, const std::shared_ptr<base::HttpClient>& client,
    const std::string& url, base::HttpHeaders headers, const standard::ModelRequest& request,
    base::Duration stream_idle, std::string_view label);

// A client for streams: response headers within the idle window (when it is positive), no
// overall time-out.
std::shared_ptr<base::HttpClient> NewStreamingClient(base::Duration stream_idle);

}  // namespace oru::model::provider::google
