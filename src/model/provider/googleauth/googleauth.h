// Google application-default credentials for clients of Google Cloud endpoints: an access token
// given directly, or a service-account key file whose signed JWT (RS256) is exchanged for an
// access token at the OAuth token endpoint. Tokens are cached until shortly before they expire
// and then fetched again. The signed assertion goes to the configured token endpoint only,
// never to an address read from the key file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace oru::model::provider::googleauth {

// Access to all Cloud services.
inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
// Google's OAuth 2.0 token endpoint.
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";
// The variable that names a key file.
inline constexpr std::string_view kCredentialsEnv = "GOOGLE_APPLICATION_CREDENTIALS";

struct Token {
  std::string access_token;
  std::string token_type;                 // "Bearer"
  std::optional<base::TimePoint> expiry;  // none: does not expire
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token that is still valid, fetched when the cached one is missing or about to expire.
  // Safe from any thread.
  virtual base::Result<Token> GetToken(const base::Context& ctx) = 0;
};

struct Credentials {
  std::shared_ptr<TokenSource> token_source;
  std::string project_id;  // may be empty
};

struct Options {
  std::vector<std::string> scopes;
  std::string token_url;     // empty: kDefaultTokenURL
  std::string access_token;  // given directly: used as is, nothing is looked up
  std::shared_ptr<base::HttpClient> http_client;  // for the token endpoint; empty: a new one
  base::Clock* clock = nullptr;                   // empty: the real clock
};

// The access token of the options; else the key file named by GOOGLE_APPLICATION_CREDENTIALS;
// else the gcloud tool's well-known file (under CLOUDSDK_CONFIG, or ~/.config/gcloud).
base::Result<Credentials> FindDefaultCredentials(const Options& options);

// Credentials from the bytes of a key file. Only service-account keys are supported.
base::Result<Credentials> CredentialsFromJSON(std::string_view json, const Options& options);

// A source that always gives this token.
std::shared_ptr<TokenSource> StaticTokenSource(std::string access_token);

// "header.claims.signature" signed with the PEM private key (RS256); exposed for tests.
base::Result<std::string> SignJWT(std::string_view pem_private_key, std::string_view header_json,
                                  std::string_view claims_json);

}  // namespace oru::model::provider::googleauth
