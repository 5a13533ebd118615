// The client of Amazon Bedrock's Converse streaming API, written over the program's HTTP client:
// it builds the Converse request body, authenticates with a Bedrock API key (a bearer token) or
// signs the request with an AWS access key (Signature Version 4), and reads the answer's binary
// event stream into ModelEvents. It carries text, images given as bytes, tool use and tool
// results. No
// environment variable supplies a key or credentials: only what the caller configures is sent,
// and only to the configured endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"
#include "model/provider/bedrock/sigv4.h"

namespace oru::model::provider::bedrock {

namespace standard = foundation::standard;

class Provider final : public standard::Provider {
 public:
  standard::ProviderID ID() const override { return id; }
  std::string Name() const override { return name; }
  // Failures before an answer, and error statuses, are returned here as structured errors;
  // later failures arrive through the stream.
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) override;

  const std::string& BaseURL() const { return baseURL; }

 private:
  friend std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string region,
                                               std::string api_key, std::string base_url,
                                               std::shared_ptr<base::HttpClient> client,
                                               base::Duration stream_idle, AWSCredentials aws);
  Provider() = default;

  standard::ProviderID id;
  std::string name;
  std::string region;
  std::string apiKey;
  AWSCredentials aws;
  std::string baseURL;  // empty: the region cannot form the default endpoint
  std::shared_ptr<base::HttpClient> client;
  base::Duration streamIdle{0};
};

// Never fails. A non-empty API key travels as "Authorization: Bearer"; without one, AWS
// credentials sign the request; with neither nothing is sent. stream_idle 0 means 120 s; a
// negative one turns the response-header time-out and the idle watchdog off.
std::unique_ptr<Provider> NewProvider(std::string id, std::string name, std::string region,
                                      std::string api_key, std::string base_url,
                                      std::shared_ptr<base::HttpClient> client,
                                      base::Duration stream_idle, AWSCredentials aws = {});

}  // namespace oru::model::provider::bedrock
