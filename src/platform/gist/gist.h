// Uploads one file as a private GitHub gist and returns its web address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace oru::platform::gist {

inline constexpr std::string_view kPublicAPI = "https://api.github.com";

// Performs one HTTP request.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual base::Result<base::HttpResponse> Do(const base::Context& ctx,
                                              const base::HttpRequest& req) = 0;
};

class Client {
 public:
  // base_url blank: the public API. doer null: an HTTP client with a 20-second limit per request.
  static base::Result<std::unique_ptr<Client>> NewClient(std::string base_url, std::string token,
                                                         std::shared_ptr<HTTPDoer> doer = nullptr);
  // The API host, with its port when it has one; empty when the address does not parse.
  std::string Host() const;
  bool Configured() const { return !token_.empty(); }
  base::Result<std::string> CreatePrivate(const base::Context& ctx, std::string_view filename,
                                          std::string_view content);

 private:
  Client() = default;
  std::string base_url_;
  std::string token_;
  std::shared_ptr<HTTPDoer> doer_;
};

}  // namespace oru::platform::gist
