#include "model/provider/anthropic/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/ascii.h"
#include "foundation/httpx/httpx.h"
#include "foundation/textutil/textutil.h"
#include "model/provider/errors.h"
#include "model/provider/stream.h"

namespace oru::model::provider::anthropic {

namespace {

constexpr base::Duration kDefaultIdle = std::chrono::seconds(120);
constexpr long long kErrorTextBytes = 4096;
constexpr std::string_view kAPIVersion = "2023-06-01";

base::Result<void> CheckHeaders(const base::HttpHeaders& headers) {
  for (const auto& [name, value] : headers.Fields()) {
    if (!base::ValidHttpToken(name)) {
      return base::Error::New(fmt::format("invalid header name {:?}", name));
    }
    if (!base::ValidHttpHeaderValue(value)) {
      return base::Error::New(fmt::format("invalid value for header {:?}", name));
    }
  }
  return base::Ok();
}

}  // namespace

int statusOfErrorType(std::string_view type) {
  static constexpr std::pair<std::string_view, int> kStatuses[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401},
      {"billing_error", 402},         {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},
      {"timeout_error", 504},         {"overloaded_error", 529},
  };
  for (const auto& [name, status] : kStatuses) {
    if (name == type) return status;
  }
  return 500;
}

std::shared_ptr<base::HttpClient> newHTTPClient(base::Duration idle) {
  if (idle == base::Duration::zero()) idle = kDefaultIdle;
  foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
  t.timeout = base::Duration::zero();
  t.header_timeout = idle > base::Duration::zero() ? idle : base::Duration::zero();
  return std::make_shared<base::HttpClient>(t);
}

messagesClient::messagesClient(ClientOptions options) : options_(std::move(options)) {
  if (options_.idle == base::Duration::zero()) options_.idle = kDefaultIdle;
  while (options_.base_url.ends_with('/')) options_.base_url.pop_back();
  if (!options_.http) options_.http = newHTTPClient(options_.idle);
}

base::Result<transport::StreamingResponse> messagesClient::OpenMessages(
    const base::Context& ctx, std::string body,
    const std::vector<std::pair<std::string, std::string>>& request_headers) const {
  const std::string& base = options_.base_url;
  if (!base.starts_with("https://") && !base.starts_with("http://")) {
    return base::Error::New(
        fmt::format("endpoint {:?} is not an http or https address", base::RedactUrl(base)));
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/messages";
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  if (options_.version_header) req.headers.Set("anthropic-version", kAPIVersion);
  if (!options_.api_key.empty()) {
    if (options_.bearer) {
      req.headers.Set("Authorization", "Bearer " + options_.api_key);
    } else {
      req.headers.Set("X-Api-Key", options_.api_key);
    }
  }
  for (const auto& [name, value] : options_.headers) req.headers.Set(name, value);
  for (const auto& [name, value] : request_headers) req.headers.Set(name, value);
  if (options_.rewrite) ORU_TRY(options_.rewrite(&req));
  if (options_.tokens) {
    auto token = options_.tokens->GetToken(ctx);
    if (!token) return token.error();
    req.headers.Set("Authorization", "Bearer " + token->access_token);
  }
  ORU_TRY(CheckHeaders(req.headers));

  auto resp = transport::OpenStream(ctx, options_.http, std::move(req));
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    std::string text = ReadErrorBody(*resp->body);
    std::string trimmed =
        foundation::textutil::Truncate(std::string(base::ascii::TrimSpace(text)), kErrorTextBytes);
    if (trimmed.empty()) trimmed = std::string(StatusText(resp->status));
    apiError api{resp->status,
                 fmt::format("anthropic api error (status {}): {}", resp->status, trimmed),
                 resp->headers};
    return base::Error::New(api.text).WithPayload(std::move(api));
  }
  transport::WrapStreamingResponse(&*resp, options_.idle);
  return resp;
}

}  // namespace oru::model::provider::anthropic
