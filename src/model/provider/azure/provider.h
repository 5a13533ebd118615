// The client of Azure OpenAI ("azure-openai"). A model id names a deployment of the configured
// resource: chat goes through the OpenAI-compatible client at the deployment's
// chat-completions path, images are generated or edited over plain HTTP. The key travels bare
// in the "api-key" header, to the configured resource only. Immutable after construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::compat {
class CompatClient;
}

namespace oru::model::provider::azure {

namespace standard = foundation::standard;

inline constexpr std::string_view kDefaultAPIVersion = "2024-06-01";

class Provider final : public standard::Provider, public standard::ImageGenerator {
 public:
  ~Provider() override;

  standard::ProviderID ID() const override { return id; }
  std::string Name() const override { return name; }

  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;

  base::Result<std::vector<standard::GeneratedImage>> GenerateImage(
      const base::Context& ctx, const standard::Model& model,
      const standard::MediaProtocol& protocol, const standard::ImageRequest& request) override;

 private:
  friend std::unique_ptr<Provider> NewProvider(std::string id, std::string name,
                                               std::string api_key, std::string base_url,
                                               std::string api_version, base::Duration idle);
  Provider() = default;

  base::Result<std::vector<standard::GeneratedImage>> post(const base::Context& ctx,
                                                           const std::string& url,
                                                           const std::string& content_type,
                                                           std::string body,
                                                           int64_t download_max) const;

  standard::ProviderID id;
  std::string name;
  std::string apiVersion;
  std::string baseURL;
  std::string apiKey;
  std::unique_ptr<compat::CompatClient> compat;
};

// Empty id, name and API version take "azure", "Azure OpenAI" and kDefaultAPIVersion; an idle
// window of zero means 120 s.
std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string api_key,
                                      std::string base_url, std::string api_version,
                                      base::Duration idle);

// The chat path of a deployment, unescaped, with every "//" made "/".
std::string chatPath(std::string_view deployment, std::string_view api_version);

}  // namespace oru::model::provider::azure
