// The HTTP side of the Messages client (internal to the package and its tests): one POST to
// "/v1/messages" whose answer is an event stream, the API error it becomes on an error status,
// and the Vertex AI form of the same call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "model/provider/anthropic/anthropic.h"
#include "model/provider/googleauth/googleauth.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::anthropic {

// An error status of the API, or an error event inside its stream; rides on the error as its
// payload.
struct apiError {
  int status = 0;
  std::string text;
  base::HttpHeaders headers;
};

// The HTTP status the API uses for an error type ("overloaded_error" is 529); 500 for one it
// does not know.
int statusOfErrorType(std::string_view type);

// Edits an outgoing request before it is sent; an error stops it.
using RequestRewrite = std::function<base::Result<void>(base::HttpRequest*)>;

struct ClientOptions {
  std::string base_url;  // without "/v1"
  std::string api_key;
  bool bearer = false;
  bool version_header = true;  // "anthropic-version"
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<googleauth::TokenSource> tokens;  // adds "Authorization: Bearer"
  RequestRewrite rewrite;
  std::shared_ptr<base::HttpClient> http;
  base::Duration idle{0};  // 0: 120 s; negative: no watchdog
};

class messagesClient {
 public:
  explicit messagesClient(ClientOptions options);

  // Posts the body (which already asks to stream) with the per-request headers. A 2xx answer
  // comes back with its body wrapped by the idle watchdog; an error status as an error carrying
  // an apiError.
  base::Result<transport::StreamingResponse> OpenMessages(
      const base::Context& ctx, std::string body,
      const std::vector<std::pair<std::string, std::string>>& request_headers) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

// The HTTP client every Messages client uses: no overall time limit, response headers within
// the idle window when it is positive.
std::shared_ptr<base::HttpClient> newHTTPClient(base::Duration idle);

// Vertex AI: the base URL of a region (ending with "/"), empty for a region name that is not
// letters, digits and hyphens (it becomes part of a host name).
std::string vertexBaseURL(std::string_view region);

// Moves a Messages request into Vertex's publisher-model form: the version into the body, the
// model into the path.
base::Result<void> rewriteVertexRequest(base::HttpRequest* req, std::string_view region,
                                        std::string_view project);

// A client for Vertex AI with Google credentials.
base::Result<std::shared_ptr<const messagesClient>> newVertexClient(const VertexOptions& options,
                                                                    base::Duration idle);

}  // namespace oru::model::provider::anthropic
