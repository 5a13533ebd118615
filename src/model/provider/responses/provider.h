// The client of the OpenAI Responses API ("openai-responses"). A request becomes one streamed
// response whose events turn into ModelEvents: text and reasoning deltas, tool-call start,
// delta and end, usage, and one final assistant message. The message carries the last
// encrypted reasoning item as its replay state, so the next turn can send it back. Immutable
// after construction; nothing is taken from the environment.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::openai::apiclient {
class Client;
}

namespace oru::model::provider::responses {

namespace standard = foundation::standard;

class Provider final : public standard::Provider, public standard::EndpointSource {
 public:
  ~Provider() override;

  standard::ProviderID ID() const override { return id; }
  std::string Name() const override { return name; }
  // The base URL without user information; empty when none was configured.
  std::string Endpoint() const override { return endpoint; }

  // Fails only when the request cannot be converted; everything else arrives through the
  // stream.
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;

 private:
  friend std::unique_ptr<Provider> NewProvider(standard::ProviderID id, std::string name,
                                               std::string api_key, std::string base_url,
                                               std::map<std::string, std::string> headers,
                                               base::Duration timeout);
  Provider() = default;

  standard::ProviderID id;
  std::string name;
  std::shared_ptr<openai::apiclient::Client> client;
  std::string endpoint;
  bool gateway = false;
};

// An empty base URL means the public OpenAI API; timeout is the streams' idle window (zero:
// 120 s).
std::unique_ptr<Provider> NewProvider(standard::ProviderID id, std::string name,
                                      std::string api_key, std::string base_url,
                                      std::map<std::string, std::string> headers,
                                      base::Duration timeout);

}  // namespace oru::model::provider::responses
