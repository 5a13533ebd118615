// The client of the OpenAI Chat Completions protocol ("openai-chat-completions"): the public
// OpenAI API and any service that speaks it. A request becomes a streamed chat completion whose
// chunks turn into ModelEvents ending with one assistant message; a provider signed in with a
// ChatGPT account streams through the account service instead. It also lists models and
// generates images, speech and transcripts. Immutable after construction; one provider serves
// any number of concurrent streams. Nothing is taken from the environment.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::openai {

namespace standard = foundation::standard;

namespace apiclient {
class Client;
}
class codexClient;

struct ProviderOptions {
  standard::ProviderID id;
  std::string name;
  std::string api_key;   // empty: no credential is sent
  std::string endpoint;  // empty: the public OpenAI API
  std::map<std::string, std::string> headers;
  std::string account_id;         // a ChatGPT account: streams go to the account service
  bool account_backend = false;   // the account service even without an account id
  base::Duration stream_idle{0};  // zero: 120 s
  std::string credential_header;  // empty: "Authorization: Bearer <key>"
  bool bearer_prefix = false;     // "Bearer " before the key in credential_header
};

class Provider final : public standard::Provider,
                       public standard::ModelCatalog,
                       public standard::EndpointSource,
                       public standard::ImageGenerator,
                       public standard::SpeechSynthesizer,
                       public standard::Transcriber {
 public:
  ~Provider() override;

  standard::ProviderID ID() const override { return id; }
  std::string Name() const override { return name; }
  // As configured, not normalised.
  std::string Endpoint() const override { return endpoint; }

  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;
  base::Result<std::vector<standard::Model>> Models(const base::Context& ctx) override;

  base::Result<std::vector<standard::GeneratedImage>> GenerateImage(
      const base::Context& ctx, const standard::Model& model,
      const standard::MediaProtocol& protocol, const standard::ImageRequest& request) override;
  base::Result<standard::SpeechResult> Synthesize(const base::Context& ctx,
                                                  const standard::Model& model,
                                                  const standard::MediaProtocol& protocol,
                                                  const standard::SpeechRequest& request) override;
  base::Result<std::string> Transcribe(const base::Context& ctx, const standard::Model& model,
                                       const standard::MediaProtocol& protocol,
                                       const standard::TranscriptionRequest& request) override;

 private:
  friend std::unique_ptr<Provider> NewProvider(ProviderOptions options);
  Provider() = default;

  base::Result<std::vector<standard::GeneratedImage>> openAIImages(
      const base::Context& ctx, const standard::Model& model,
      const standard::ImageRequest& request);
  base::Result<std::vector<standard::GeneratedImage>> openRouterImages(
      const base::Context& ctx, const standard::Model& model,
      const standard::ImageRequest& request);

  standard::ProviderID id;
  std::string name;
  std::shared_ptr<apiclient::Client> client;
  std::unique_ptr<codexClient> codex;
  std::string endpoint;
  std::string apiKey;
  std::map<std::string, std::string> headers;
};

std::unique_ptr<Provider> NewProvider(ProviderOptions options);

}  // namespace oru::model::provider::openai
