#include "platform/gist/gist.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/url.h"

namespace oru::platform::gist {
namespace {

class DefaultDoer : public HTTPDoer {
 public:
  DefaultDoer() : client_(base::HttpClientOptions{.timeout = std::chrono::seconds(20)}) {}
  base::Result<base::HttpResponse> Do(const base::Context& ctx,
                                      const base::HttpRequest& req) override {
    return client_.Do(ctx, req);
  }

 private:
  base::HttpClient client_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> Client::NewClient(std::string base_url, std::string token,
                                                        std::shared_ptr<HTTPDoer> doer) {
  if (base::ascii::TrimSpace(base_url).empty()) base_url = std::string(kPublicAPI);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto parsed = base::Url::Parse(base_url);
  if (!parsed || parsed->Host().empty()) {
    return base::Errorf("configure GitHub gist client for {}: {}", base_url,
                        parsed ? base::Error::New("the address has no host") : parsed.error());
  }
  // The token goes with every request: plain http only to this machine.
  const std::string& host = parsed->Host();
  const bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
  if (parsed->Scheme() != "https" && !(parsed->Scheme() == "http" && loopback)) {
    return base::Errorf("configure GitHub gist client for {}: {}", base_url,
                        base::Error::New("the token would travel unencrypted; use https"));
  }
  auto c = std::unique_ptr<Client>(new Client());
  c->base_url_ = std::move(base_url);
  c->token_ = std::string(base::ascii::TrimSpace(token));
  c->doer_ = doer ? std::move(doer) : std::make_shared<DefaultDoer>();
  return c;
}

std::string Client::Host() const {
  auto parsed = base::Url::Parse(base_url_);
  return parsed ? parsed->HostPort() : "";
}

base::Result<std::string> Client::CreatePrivate(const base::Context& ctx, std::string_view filename,
                                                std::string_view content) {
  if (token_.empty()) {
    return base::Error::New(
        "GitHub token is not configured: set github.token or GITHUB_TOKEN to a token with the gist "
        "scope");
  }
  const std::string name(base::ascii::TrimSpace(filename));
  if (name.empty()) return base::Error::New("gist filename is required");
  nlohmann::json body = {{"description", "Oru session transcript"},
                         {"public", false},
                         {"files", {{name, {{"content", std::string(content)}}}}}};
  base::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + "/gists";
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  req.headers.Set("User-Agent", "oru");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + token_);
  // Invalid UTF-8 in the transcript is replaced rather than refused.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto resp = ORU_TRY(doer_->Do(ctx, req));
  if (resp.status < 200 || resp.status > 299) {
    std::string message;
    auto parsed = nlohmann::json::parse(resp.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
      message = parsed["message"].get<std::string>();
    }
    return base::Errorf("github: POST {}: {} {}", req.url, resp.status, message);
  }
  auto parsed = nlohmann::json::parse(resp.body, nullptr, false);
  std::string url;
  if (parsed.is_object() && parsed.contains("html_url") && parsed["html_url"].is_string()) {
    url = parsed["html_url"].get<std::string>();
  }
  if (base::ascii::TrimSpace(url).empty())
    return base::Error::New("GitHub gist response omitted html_url");
  return url;
}

}  // namespace oru::platform::gist
