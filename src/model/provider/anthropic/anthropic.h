// The client of the Anthropic Messages API, written over the program's HTTP client: it converts
// a ModelRequest, posts it as a streaming Messages call and turns the server-sent events of the
// answer into ModelEvents ending with one completed assistant message. The same provider also
// reaches Claude models hosted on Google Vertex AI, authenticated with Google credentials. No
// environment variable supplies a key, an address or headers: only what the caller configures
// is sent, and only to the configured endpoint.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::anthropic {

namespace standard = foundation::standard;

// Where Claude models on Vertex AI are reached.
struct VertexOptions {
  std::string region;   // empty: "us-central1"
  std::string project;  // empty: the credentials' project
  // Settings that point the client elsewhere than Google's public endpoints (tests, private
  // endpoints); empty: the Vertex endpoint of the region and Google's token endpoint.
  std::string endpoint;
  std::string token_url;
  // A bearer token given directly, used instead of looking up credentials.
  std::string access_token;
  // The metadata server asked when no credentials file is found; empty: the usual one.
  std::string metadata_url;
};

class messagesClient;

class Provider final : public standard::Provider,
                       public standard::EndpointSource,
                       public standard::ModelCatalog {
 public:
  ~Provider() override;

  standard::ProviderID ID() const override { return id; }
  std::string Name() const override { return name; }
  // Conversion failures are returned here; HTTP and stream failures arrive as the stream's only
  // item.
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;
  // One fixed model.
  base::Result<std::vector<standard::Model>> Models(const base::Context& ctx) override;
  std::string Endpoint() const override { return endpoint; }

  // The Vertex client, built on the first call; a failure stays for the provider's life.
  base::Result<std::shared_ptr<const messagesClient>> vertexAnthropicClient();

 private:
  friend std::unique_ptr<Provider> NewProvider(std::string id, std::string name,
                                               std::string api_key, std::string base_url,
                                               bool bearer,
                                               std::map<std::string, std::string> headers,
                                               std::optional<VertexOptions> vertex,
                                               base::Duration idle);
  Provider() = default;

  standard::ProviderID id;
  std::string name;
  std::shared_ptr<const messagesClient> client;  // direct; null with Vertex options
  std::string endpoint;
  bool gateway = false;
  std::optional<VertexOptions> vertex;
  std::once_flag vertexOnce;
  std::shared_ptr<const messagesClient> vertexClient;
  std::optional<base::Error> vertexErr;
  base::Duration idle{0};
};

// Never fails. An empty key sends no credential; with bearer the key travels as
// "Authorization: Bearer", else in "X-Api-Key". The key, base URL and headers serve the direct
// client only; with Vertex options the provider talks to Vertex AI alone. idle 0 means 120 s;
// a negative one turns the idle watchdog off.
std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url, bool bearer,
                                      std::map<std::string, std::string> headers,
                                      std::optional<VertexOptions> vertex, base::Duration idle);

}  // namespace oru::model::provider::anthropic
