/*
 * Settles the ZizuVeve settings, checks a configured base URL and probes the service by listing
 * its models. Resolve fills each setting from the configuration, the environment or a default.
 * ValidateBaseURL judges the text alone, without any network traffic, while ProbeEndpoint sends a
 * GET for the model list and makes at most two attempts under one shared deadline. Failures come
 * back as errors, including JSON exceptions, which are caught where the answer is decoded.
 */
#include "ui/controlplane/zizuveve.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/http_client.h"
#include "base/url.h"
#include "base/utf8.h"
#include "model/provider/errors.h"

namespace oru::ui::controlplane::zizuveve {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProbeLimit = 5s;
constexpr base::Duration kAttemptLimit = 5s;
constexpr base::Duration kFirstBackoff = 200ms;
constexpr base::Duration kLongestRetryAfter = 60s;
constexpr double kJitter = 0.25;
constexpr size_t kMaxErrorBody = 512;

// The first non-blank value wins: configured, then environment, then fallback. Blank counts as
// unset, so a setting of spaces doesn't hide the environment variable. The first two are returned
// trimmed.
std::string firstOf(std::string_view configured, const char* env, std::string_view fallback) {
  if (auto v = base::utf8::TrimSpace(configured); !v.empty()) return std::string(v);
  if (const char* e = std::getenv(env)) {
    if (auto v = base::utf8::TrimSpace(e); !v.empty()) return std::string(v);
  }
  return std::string(fallback);
}

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Request timeout, too many requests and server errors may pass on their own; other statuses, such
// as 401, would only repeat.
bool retryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

// Scales the wait by a random factor from 0.75 to 1.25, so 200 ms becomes 150 to 250 ms and
// clients that failed together don't all retry together. Each thread has its own generator, so no
// lock is needed.
base::Duration jittered(base::Duration d) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> spread(1 - kJitter, 1 + kJitter);
  return std::chrono::duration_cast<base::Duration>(d * spread(rng));
}

base::Error statusError(const base::HttpResponse& r) {
  std::string text(base::utf8::TrimSpace(r.body));
  if (text.size() > kMaxErrorBody) text = text.substr(0, kMaxErrorBody) + "…";
  return base::Errorf("zizuveve: list models: HTTP {}{}", r.status,
                      text.empty() ? "" : ": " + text);
}

// Expects an object with a "models" array and collects the string "name" of its entries. Entries
// without one are skipped, so an empty list is a valid result, whereas a missing array is an
// error.
base::Result<std::vector<std::string>> modelNames(std::string_view body) {
  try {
    auto doc = nlohmann::json::parse(body);
    const auto it = doc.find("models");
    if (!doc.is_object() || it == doc.end() || !it->is_array()) {
      return base::Error::New("zizuveve: list models: the answer holds no model list");
    }
    std::vector<std::string> names;
    for (const auto& m : *it) {
      if (m.is_object() && m.contains("name") && m["name"].is_string()) {
        names.push_back(m["name"].get<std::string>());
      }
    }
    return names;
  } catch (const std::exception& e) {
    return base::Errorf("zizuveve: list models: decode the answer: {}", e.what());
  }
}

}  // namespace

bool Config::Configured() const { return !base::utf8::TrimSpace(api_key).empty(); }

Config Resolve(std::string_view api_key, std::string_view base_url, std::string_view model) {
  return Config{.api_key = firstOf(api_key, "ZIZUVEVE_API_KEY", ""),
                .base_url = firstOf(base_url, "ZIZUVEVE_BASE_URL", kDefaultBaseURL),
                .model = firstOf(model, "ZIZUVEVE_DEFAULT_MODEL", kDefaultModel)};
}

std::string EndpointURL(std::string_view base_url) {
  return std::string(withoutTrailingSlashes(base::utf8::TrimSpace(base_url))) +
         std::string(kEndpointPath);
}

base::Result<void> ValidateBaseURL(std::string_view base_url) {
  const std::string_view v = base::utf8::TrimSpace(withoutTrailingSlashes(base_url));
  // Blank is valid because Resolve and ProbeEndpoint both put the default URL in its place.
  if (v.empty()) return base::Ok();
  for (std::string_view ending :
       {kEndpointPath, std::string_view("/v1/models"), std::string_view("/v1")}) {
    if (v.ends_with(ending)) {
      return base::Errorf(
          "{} is the endpoint, not the API root: configure {} and Oru appends {} itself", v,
          v.substr(0, v.size() - ending.size()), kEndpointPath);
    }
  }
  // A scheme without a host ("http:", "http://", "https:/x") parses as a URL that names none.
  std::string scheme, host;
  const size_t colon = v.find(':');
  std::string_view rest = colon == std::string_view::npos ? v : v.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(v[0])) &&
      (rest.empty() || rest.find_first_of("/?#") == 0)) {
    scheme = base::ascii::Lower(v.substr(0, colon));
  } else {
    auto parsed = base::Url::Parse(v);
    if (!parsed) {
      return base::Errorf("ZizuVeve base URL {} is not a URL: {}", base::Quote(base_url),
                          parsed.error());
    }
    scheme = parsed->Scheme();
    host = parsed->Host();
  }
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("ZizuVeve base URL {} must start with http:// or https://",
                        base::Quote(base_url));
  }
  if (host.empty())
    return base::Errorf("ZizuVeve base URL {} names no host", base::Quote(base_url));
  return base::Ok();
}

base::Result<Probe> ProbeEndpoint(const base::Context& ctx, const foundation::log::BaseLogger& log,
                                  std::string_view api_key, std::string_view base_url,
                                  std::string_view model, std::string_view approval_model) {
  (void)approval_model;  // it only tells the plugin's clients apart
  const std::string key(base::utf8::TrimSpace(api_key));
  if (key.empty()) return base::Error::New("zizuveve: an API key is required");
  std::string root(withoutTrailingSlashes(base::utf8::TrimSpace(base_url)));
  if (root.empty()) root = kDefaultBaseURL;
  // The model is only echoed in the result; it is neither sent nor looked up in the returned list.
  Probe probe{.model = model.empty() ? std::string(kDefaultModel) : std::string(model)};

  base::HttpClient client(base::HttpClientOptions{.timeout = kAttemptLimit, .max_idle_caches = 1});
  // One deadline covers both attempts and the wait between them, on top of the client's limit for
  // a single attempt.
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  base::HttpRequest req{.url = root + "/v1/models"};
  req.headers.Set("Authorization", "Bearer " + key);
  req.headers.Set("Accept", "application/json");

  for (int attempt = 1;; ++attempt) {
    auto r = client.Do(limited, req);
    if (r && r->status >= 200 && r->status < 300) {
      // An answer that can't be decoded returns its error at once; only failed requests and
      // retryable statuses reach the second attempt.
      probe.models = ORU_TRY(modelNames(r->body));
      return probe;
    }
    base::Error failure =
        r ? statusError(*r) : base::Errorf("zizuveve: list models: {}", r.error());
    // A request without any response counts as retryable. Once the deadline has passed there is no
    // point in waiting, so the failure goes back as it is.
    if (attempt >= 2 || (r && !retryableStatus(r->status)) || limited.Done()) return failure;
    base::Duration wait = jittered(kFirstBackoff);
    // A positive hint from the server replaces the jittered wait, capped at 60 seconds; one that
    // doesn't parse to a positive number leaves the wait as it was.
    if (auto hint = r ? r->headers.Get("Retry-After") : ""; !hint.empty()) {
      if (auto ms = model::provider::ParseRetryAfter(hint); ms > 0) {
        wait = std::min<base::Duration>(std::chrono::milliseconds(ms), kLongestRetryAfter);
      }
    }
    log.Debug("zizuveve request retried", foundation::log::String("error", failure.Message()));
    // When the wait reports true, the caller gets the request's own failure, which says more than
    // a bare timeout would.
    if (limited.WaitFor(wait)) return failure;
  }
}

}  // namespace oru::ui::controlplane::zizuveve
