// The client of Gemini models hosted on Google Vertex AI. Chat goes to the model's own
// streamGenerateContent address in the Gemini format; images and speech go to its
// generateContent address. The token travels as a bearer credential: the one configured, else
// one of the Google application-default credentials, refreshed before it expires.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"
#include "model/provider/geminimedia/geminimedia.h"
#include "model/provider/googleauth/googleauth.h"

namespace oru::model::provider::vertex {

namespace standard = foundation::standard;

inline constexpr std::string_view kDefaultLocation = "us-central1";
inline constexpr std::string_view kHostSuffix = "aiplatform.googleapis.com";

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
                                               std::string project, std::string location,
                                               std::string token, std::string base_url,
                                               base::Duration stream_idle,
                                               std::shared_ptr<const geminimedia::WavEncoder> wav,
                                               googleauth::Options auth);
  Provider() = default;
  // "Bearer <token>": the configured token, else one of the default credentials.
  base::Result<std::string> Authorization(const base::Context& ctx);
  // The default credentials, found on first use; a failure stays for the provider's life.
  base::Result<googleauth::Credentials> DefaultCredentials();
  // The model's address with the operation appended, or an error when there is no endpoint.
  base::Result<std::string> ModelURL(const standard::Model& model, std::string_view operation,
                                     std::string_view label) const;
  geminimedia::Endpoint MediaEndpoint(std::string url, std::string authorization) const;

  standard::ProviderID id;
  std::string name;
  std::string baseURL;  // empty when the location cannot name a host
  std::string token;
  googleauth::Options auth;
  std::once_flag credsOnce;
  std::optional<base::Result<googleauth::Credentials>> creds;
  base::Duration streamIdle{0};
  std::shared_ptr<base::HttpClient> streamClient;
  std::shared_ptr<const geminimedia::WavEncoder> wav;
};

// The base URL is the given one; else, without a project, the publisher models of
// us-central1; else the project's publisher models in the location (us-central1 when empty).
// Every trailing "/" goes. stream_idle 0 means 120 s, a negative one turns the idle guard off.
// Without a token the default credentials are looked up with auth (its scopes default to the
// cloud-platform scope). wav wraps raw speech samples; none: the built-in encoder.
std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string project,
                                      std::string location, std::string token, std::string base_url,
                                      base::Duration stream_idle,
                                      std::shared_ptr<const geminimedia::WavEncoder> wav = nullptr,
                                      googleauth::Options auth = {});

}  // namespace oru::model::provider::vertex
