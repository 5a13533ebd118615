// The HTTP side of the OpenAI API as the OpenAI-protocol clients use it: one base address, one
// credential, configured headers, JSON and multipart requests, streamed answers read as
// server-sent events, and error statuses kept as APIError values. It reads nothing from the
// environment: a client sends exactly the address, key and headers it was given, and never
// follows a redirect, so the key reaches the configured address only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::openai::apiclient {

// The public OpenAI API, used when no base address is configured.
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1/";

// Error bodies are read up to this many bytes.
inline constexpr size_t kMaxErrorBodyBytes = 65536;

struct ClientOptions {
  std::string base_url;  // empty: kDefaultBaseURL
  std::string api_key;   // empty: no credential at all
  // Empty: "Authorization: Bearer <key>". Otherwise this header carries the key, with the
  // "Bearer " prefix only when bearer_prefix is set.
  std::string credential_header;
  bool bearer_prefix = false;
  std::map<std::string, std::string> headers;  // sent with every request
  // Idle window of event-stream bodies and the limit for a streamed answer's headers; zero or
  // less leaves streams unwatched (they are still sanitised).
  base::Duration stream_idle{0};
  std::shared_ptr<base::HttpClient> http;  // null: clients of its own
};

// An error status answered by the API.
struct APIError {
  int status = 0;
  std::string method;
  std::string url;  // without query or user information
  base::HttpHeaders headers;
  std::string body;  // as read, at most kMaxErrorBodyBytes

  // "POST \"https://…/chat/completions\": 429 Too Many Requests {…}".
  std::string Error() const;
  base::Error ToError() const;
};
const APIError* AsAPIError(const base::Error& err);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string file_name;     // empty: a plain field
  std::string content_type;  // for files; empty: application/octet-stream
  std::string data;
};

// The body and its content type (with a random boundary).
struct Form {
  std::string content_type;
  std::string body;
};
Form BuildForm(const std::vector<FormPart>& parts);

class Client {
 public:
  explicit Client(ClientOptions options);

  // With exactly one trailing "/".
  const std::string& BaseURL() const { return base_url_; }

  // POSTs a JSON body to path (relative to the base address) and returns once the answer's
  // headers are in; an event-stream body is sanitised and watched with the idle window. An
  // error status comes back as an APIError (body read and closed).
  base::Result<transport::StreamingResponse> PostStream(const base::Context& ctx,
                                                        std::string_view path, std::string body,
                                                        const base::HttpHeaders& extra) const;

  // One whole exchange; the body is read up to max_body bytes (the rest is not read). With
  // check_status an answer outside 2xx becomes an APIError.
  base::Result<base::HttpResponse> Do(const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::string body,
                                      std::string_view content_type, const base::HttpHeaders& extra,
                                      size_t max_body, bool check_status = true) const;

 private:
  base::Result<base::HttpRequest> NewRequest(std::string_view method, std::string_view path,
                                             std::string body, std::string_view content_type,
                                             const base::HttpHeaders& extra) const;

  std::string base_url_;
  base::HttpHeaders headers_;  // credential and configured headers
  base::Duration stream_idle_{0};
  std::shared_ptr<base::HttpClient> http_;
  std::shared_ptr<base::HttpClient> stream_http_;
};

// The text with white space trimmed at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace oru::model::provider::openai::apiclient
