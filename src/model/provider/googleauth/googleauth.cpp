#include "model/provider/googleauth/googleauth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json.h"
#include "foundation/httpx/httpx.h"

namespace oru::model::provider::googleauth {

namespace {

using Json = nlohmann::json;

constexpr auto kAssertionLifetime = std::chrono::hours(1);
// A token this close to its expiry is fetched again.
constexpr auto kExpiryMargin = std::chrono::minutes(1);
// Off Google's machines the metadata server's name does not resolve or does not answer.
constexpr auto kMetadataProbeTimeout = std::chrono::seconds(3);
constexpr auto kTokenTimeout = std::chrono::seconds(60);
constexpr size_t kMaxKeyFileBytes = 1u << 20;
constexpr size_t kErrorTextBytes = 1024;

class staticSource final : public TokenSource {
 public:
  explicit staticSource(std::string token) : token_(std::move(token)) {}
  base::Result<Token> GetToken(const base::Context&) override {
    return Token{token_, "Bearer", std::nullopt};
  }

 private:
  std::string token_;
};

std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool HttpAddress(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

struct ServiceAccount {
  std::string client_email;
  std::string private_key;
  std::string private_key_id;
};

// Reads the token endpoint's (or metadata server's) answer.
base::Result<Token> TokenFromAnswer(const base::Result<base::HttpResponse>& resp,
                                    base::TimePoint now) {
  if (!resp) return resp.error().Wrap("oauth2: cannot fetch token");
  if (resp->status < 200 || resp->status > 299) {
    std::string_view text = std::string_view(resp->body).substr(0, kErrorTextBytes);
    return base::Error::New(
        fmt::format("oauth2: cannot fetch token: status {}: {}", resp->status, text));
  }
  auto body = base::ParseJson(resp->body);
  if (!body || !body->is_object()) {
    return base::Error::New("oauth2: cannot fetch token: the answer is not a JSON object");
  }
  Token t;
  if (auto it = body->find("access_token"); it != body->end() && it->is_string()) {
    t.access_token = it->get<std::string>();
  }
  if (t.access_token.empty()) {
    return base::Error::New("oauth2: cannot fetch token: the answer has no access_token");
  }
  t.token_type = "Bearer";
  if (auto it = body->find("token_type"); it != body->end() && it->is_string()) {
    t.token_type = it->get<std::string>();
  }
  if (auto it = body->find("expires_in");
      it != body->end() && it->is_number() && it->get<double>() > 0) {
    t.expiry = now + std::chrono::seconds(it->get<int64_t>());
  }
  return t;
}

using Fetch = std::function<base::Result<Token>(const base::Context& ctx, base::TimePoint now)>;

// Fetches a token when there is none or the one held is about to expire.
class cachingSource final : public TokenSource {
 public:
  cachingSource(Fetch fetch, base::Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

  base::Result<Token> GetToken(const base::Context& ctx) override {
    // One fetch at a time: concurrent callers wait for it and share the result.
    std::lock_guard lk(mu_);
    if (cached_ && (!cached_->expiry || clock_.Now() + kExpiryMargin < *cached_->expiry)) {
      return *cached_;
    }
    Token t = ORU_TRY(fetch_(ctx, clock_.Now()));
    cached_ = t;
    return t;
  }

 private:
  const Fetch fetch_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<Token> cached_;
};

base::HttpRequest FormPost(const std::string& url, std::string body) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(body);
  return req;
}

std::string JoinScopes(const std::vector<std::string>& scopes, char sep) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

Fetch ServiceAccountFetch(ServiceAccount account, std::vector<std::string> scopes,
                          std::string token_url, std::shared_ptr<base::HttpClient> client) {
  return [=](const base::Context& ctx, base::TimePoint now) -> base::Result<Token> {
    const int64_t iat =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!account.private_key_id.empty()) header["kid"] = account.private_key_id;
    Json claims = {{"iss", account.client_email},
                   {"scope", JoinScopes(scopes, ' ')},
                   {"aud", token_url},
                   {"iat", iat},
                   {"exp", iat + std::chrono::seconds(kAssertionLifetime).count()}};
    std::string jwt = ORU_TRY(SignJWT(account.private_key, header.dump(), claims.dump()));
    return TokenFromAnswer(
        client->Do(
            ctx, FormPost(token_url, "grant_type=" +
                                         FormEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                                         "&assertion=" + FormEscape(jwt))),
        now);
  };
}

struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

Fetch AuthorizedUserFetch(AuthorizedUser user, std::string token_url,
                          std::shared_ptr<base::HttpClient> client) {
  return [=](const base::Context& ctx, base::TimePoint now) -> base::Result<Token> {
    return TokenFromAnswer(
        client->Do(
            ctx,
            FormPost(token_url, "grant_type=refresh_token&client_id=" + FormEscape(user.client_id) +
                                    "&client_secret=" + FormEscape(user.client_secret) +
                                    "&refresh_token=" + FormEscape(user.refresh_token))),
        now);
  };
}

base::HttpRequest MetadataGet(const std::string& url) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Metadata-Flavor", "Google");
  return req;
}

std::string StringMember(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<std::string> ReadKeyFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Error::New(fmt::format("read {}: {}", path.string(), ec.message()));
  if (size > kMaxKeyFileBytes) {
    return base::Error::New(fmt::format("read {}: the file is too large", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(fmt::format("read {}: cannot open the file", path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::shared_ptr<TokenSource> StaticTokenSource(std::string access_token) {
  return std::make_shared<staticSource>(std::move(access_token));
}

base::Result<std::string> SignJWT(std::string_view pem_private_key, std::string_view header_json,
                                  std::string_view claims_json) {
  std::string input = base::Base64UrlEncode(header_json) + "." + base::Base64UrlEncode(claims_json);
  BIO* bio = BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size()));
  if (bio == nullptr) return base::Error::New("jwt: cannot read the private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return base::Error::New("jwt: the private key is not a PEM private key");
  std::string sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = md != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
            EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return base::Error::New("jwt: cannot sign with the private key (an RSA key is needed)");
  return input + "." + base::Base64UrlEncode(sig);
}

namespace {

std::shared_ptr<base::HttpClient> TokenClient(const Options& options) {
  if (options.http_client) return options.http_client;
  foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
  t.timeout = kTokenTimeout;
  return std::make_shared<base::HttpClient>(t);
}

base::Clock& ClockOf(const Options& options) {
  return options.clock != nullptr ? *options.clock : base::RealClock();
}

std::string MetadataURL(const Options& options) {
  std::string url = options.metadata_url;
  if (url.empty()) {
    if (std::string host = Getenv(kMetadataHostEnv.data()); !host.empty()) url = "http://" + host;
  }
  if (url.empty()) url = kDefaultMetadataURL;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

base::Result<Credentials> CredentialsFromJSON(std::string_view json, const Options& options) {
  auto v = base::ParseJson(json);
  if (!v || !v->is_object())
    return base::Error::New("credentials: the key file is not a JSON object");
  const std::string type = StringMember(*v, "type");
  if (type != "service_account" && type != "authorized_user") {
    return base::Error::New(fmt::format("credentials: unsupported credential type {:?}", type));
  }
  std::string token_url =
      options.token_url.empty() ? std::string(kDefaultTokenURL) : options.token_url;
  if (!HttpAddress(token_url)) {
    return base::Error::New(fmt::format("credentials: token endpoint {:?} is not an http address",
                                        base::RedactUrl(token_url)));
  }
  Credentials out;
  if (type == "authorized_user") {
    AuthorizedUser user{StringMember(*v, "client_id"), StringMember(*v, "client_secret"),
                        StringMember(*v, "refresh_token")};
    if (user.client_id.empty() || user.client_secret.empty() || user.refresh_token.empty()) {
      return base::Error::New(
          "credentials: the user credentials lack client_id, client_secret or refresh_token");
    }
    out.project_id = StringMember(*v, "quota_project_id");
    out.token_source = std::make_shared<cachingSource>(
        AuthorizedUserFetch(std::move(user), std::move(token_url), TokenClient(options)),
        ClockOf(options));
    return out;
  }
  ServiceAccount account{StringMember(*v, "client_email"), StringMember(*v, "private_key"),
                         StringMember(*v, "private_key_id")};
  if (account.client_email.empty() || account.private_key.empty()) {
    return base::Error::New(
        "credentials: the service-account key lacks client_email or private_key");
  }
  out.project_id = StringMember(*v, "project_id");
  if (out.project_id.empty()) out.project_id = StringMember(*v, "quota_project_id");
  out.token_source = std::make_shared<cachingSource>(
      ServiceAccountFetch(std::move(account), options.scopes, std::move(token_url),
                          TokenClient(options)),
      ClockOf(options));
  return out;
}

base::Result<Credentials> MetadataCredentials(const Options& options) {
  const std::string base_url = MetadataURL(options);
  if (!HttpAddress(base_url)) {
    return base::Error::New(
        fmt::format("metadata server {:?} is not an http address", base::RedactUrl(base_url)));
  }
  std::shared_ptr<base::HttpClient> probe_client = options.http_client;
  if (!probe_client) {
    foundation::httpx::Transport t = foundation::httpx::CloneDefaultTransport();
    t.timeout = kMetadataProbeTimeout;
    probe_client = std::make_shared<base::HttpClient>(t);
  }
  auto probe = probe_client->Do(base::Context::Background(),
                                MetadataGet(base_url + "/computeMetadata/v1/project/project-id"));
  // Only a metadata server answers with its flavour; anything else is not one.
  if (!probe || probe->status != 200 || probe->headers.Get("Metadata-Flavor") != "Google") {
    return base::Error::New("no metadata server answered");
  }
  Credentials out;
  out.project_id = std::string(base::ascii::TrimSpace(probe->body));
  std::string token_url = base_url + "/computeMetadata/v1/instance/service-accounts/default/token";
  if (!options.scopes.empty())
    token_url += "?scopes=" + FormEscape(JoinScopes(options.scopes, ','));
  std::shared_ptr<base::HttpClient> client = TokenClient(options);
  out.token_source = std::make_shared<cachingSource>(
      [client, token_url](const base::Context& ctx, base::TimePoint now) {
        return TokenFromAnswer(client->Do(ctx, MetadataGet(token_url)), now);
      },
      ClockOf(options));
  return out;
}

base::Result<Credentials> FindDefaultCredentials(const Options& options) {
  if (!options.access_token.empty()) {
    return Credentials{StaticTokenSource(options.access_token), ""};
  }
  std::filesystem::path path;
  if (std::string named = Getenv(kCredentialsEnv.data()); !named.empty()) {
    path = named;
  } else {
    std::filesystem::path folder;
    if (std::string config = Getenv("CLOUDSDK_CONFIG"); !config.empty()) {
      folder = config;
    } else if (std::string home = Getenv("HOME"); !home.empty()) {
      folder = std::filesystem::path(home) / ".config" / "gcloud";
    }
    std::error_code ec;
    if (!folder.empty() &&
        std::filesystem::exists(folder / "application_default_credentials.json", ec)) {
      path = folder / "application_default_credentials.json";
    }
  }
  if (path.empty()) {
    if (!options.no_metadata) {
      if (auto creds = MetadataCredentials(options)) return creds;
    }
    return base::Error::New("could not find default credentials");
  }
  std::string bytes = ORU_TRY(ReadKeyFile(path));
  auto creds = CredentialsFromJSON(bytes, options);
  if (!creds) return creds.error().Wrap(path.string());
  return creds;
}

}  // namespace oru::model::provider::googleauth
