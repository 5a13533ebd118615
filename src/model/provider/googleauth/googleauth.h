// Google application-default credentials for clients of Google Cloud endpoints: an access token
// given directly; a service-account key file whose signed JWT (RS256) is exchanged for an access
// token at the OAuth token endpoint; a user credentials file (authorized_user, as the gcloud
// tool writes it) whose refresh token is exchanged there; or the metadata server of the machine
// the program runs on. Tokens are cached and fetched again when less than a minute of their life
// is left. Assertions and refresh tokens go to the configured token endpoint only, never to an
// address read from a credentials file.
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
// The metadata server of Google's machines, and the variable that names another (host[:port]).
inline constexpr std::string_view kDefaultMetadataURL = "http://metadata.google.internal";
inline constexpr std::string_view kMetadataHostEnv = "GCE_METADATA_HOST";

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
  std::string metadata_url;  // empty: GCE_METADATA_HOST, else kDefaultMetadataURL
  bool no_metadata = false;  // do not ask the metadata server
  std::shared_ptr<base::HttpClient> http_client;  // for the token endpoint; empty: a new one
  base::Clock* clock = nullptr;                   // empty: the real clock
};

// The access token of the options; else the file named by GOOGLE_APPLICATION_CREDENTIALS; else
// the gcloud tool's well-known file (under CLOUDSDK_CONFIG, or ~/.config/gcloud); else the
// metadata server, when one answers.
base::Result<Credentials> FindDefaultCredentials(const Options& options);

// Credentials from the bytes of a credentials file: a service-account key or user credentials.
base::Result<Credentials> CredentialsFromJSON(std::string_view json, const Options& options);

// Credentials of the metadata server: its default service account's tokens and its project. An
// error when no metadata server answers.
base::Result<Credentials> MetadataCredentials(const Options& options);

// A source that always gives this token.
std::shared_ptr<TokenSource> StaticTokenSource(std::string access_token);

// "header.claims.signature" signed with the PEM private key (RS256); exposed for tests.
base::Result<std::string> SignJWT(std::string_view pem_private_key, std::string_view header_json,
                                  std::string_view claims_json);

}  // namespace oru::model::provider::googleauth
