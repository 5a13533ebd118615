// A streaming client for any OpenAI-compatible chat completions endpoint, written over the
// program's HTTP client without a vendor library. It converts a ModelRequest under the model's
// compat settings and thinking convention, posts it, and turns the server-sent events of the
// answer into ModelEvents ending with one completed assistant message. It keeps no state between
// calls; one client serves any number of concurrent streams.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"

namespace oru::model::provider::compat {

namespace standard = foundation::standard;

class CompatClient {
 public:
  // Streams one request to the endpoint followed by path ("/chat/completions" when empty; may
  // carry a query). The request never leaves the endpoint's origin, so the key goes nowhere
  // else. HTTP and transport failures come back as structured errors.
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, std::string_view path, const standard::ModelRequest& request) const;

  // The endpoint's model listing (path "/models" when empty), in the order served.
  base::Result<std::vector<standard::Model>> Models(const base::Context& ctx, std::string_view path,
                                                    const standard::ProviderID& provider_id) const;

  const std::string& BaseURL() const { return baseURL; }

 private:
  friend std::unique_ptr<CompatClient> NewCompatClient(
      std::string endpoint, std::string api_key, std::string auth_header,
      std::map<std::string, std::string> headers, std::shared_ptr<base::HttpClient> http_client,
      base::Duration stream_idle);
  CompatClient() = default;

  std::string baseURL;
  std::string apiKey;      // empty: no credential header at all
  std::string authHeader;  // "Authorization" carries "Bearer <key>", others the bare key
  std::map<std::string, std::string> headers;
  std::shared_ptr<base::HttpClient> client;        // listing
  std::shared_ptr<base::HttpClient> streamClient;  // streaming
  base::Duration streamIdle{0};
};

// endpoint loses one trailing "/"; an empty auth_header means "Authorization". stream_idle of 0
// becomes 120 s, a negative one turns the idle watchdog and the header time-out off. Without an
// HTTP client two are built: one for the listing with a 120 s limit, one for streams whose
// response headers must arrive within the idle window.
std::unique_ptr<CompatClient> NewCompatClient(std::string endpoint, std::string api_key,
                                              std::string auth_header,
                                              std::map<std::string, std::string> headers,
                                              std::shared_ptr<base::HttpClient> http_client,
                                              base::Duration stream_idle);

}  // namespace oru::model::provider::compat
