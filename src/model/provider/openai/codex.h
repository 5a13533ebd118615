// The ChatGPT account backend: a Responses-style service reached with a signed-in account's
// access token over plain HTTP (internal to the package; the provider owns one when it is given
// an account). Requests carry the history as it is stored, without images, files or reasoning.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::openai {

namespace standard = foundation::standard;

class codexClient {
 public:
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& request) const;

  const std::string& Endpoint() const { return endpoint; }

 private:
  friend std::unique_ptr<codexClient> newResponsesClient(std::string base_url, std::string token,
                                                         std::string account_id,
                                                         std::map<std::string, std::string> headers,
                                                         std::shared_ptr<base::HttpClient> http,
                                                         base::Duration stream_idle);
  codexClient() = default;

  std::string endpoint;
  std::string token;
  std::string accountID;
  std::map<std::string, std::string> headers;
  std::shared_ptr<base::HttpClient> http;
  base::Duration streamIdle{0};
};

// With an account id the URL ends in "/codex/responses", without one in "/responses". Without
// an HTTP client one is made whose response headers must arrive within the idle window.
std::unique_ptr<codexClient> newResponsesClient(std::string base_url, std::string token,
                                                std::string account_id,
                                                std::map<std::string, std::string> headers,
                                                std::shared_ptr<base::HttpClient> http,
                                                base::Duration stream_idle);

// The request body, members in the service's order.
base::Result<nlohmann::ordered_json> buildCodexRequest(const standard::ModelRequest& request);

}  // namespace oru::model::provider::openai
