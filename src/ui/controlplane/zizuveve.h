// The ZizuVeve classification service as the settings see it: the effective settings (the
// configuration, else the environment, else built-in defaults), the endpoint shown to the user,
// the check of a base URL the user enters, and a probe that lists the service's models.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/log/base_logger.h"

namespace oru::ui::controlplane::zizuveve {

inline constexpr std::string_view kDefaultBaseURL = "https://api.zizuveve.com";
inline constexpr std::string_view kDefaultModel = "jev-latest";
inline constexpr std::string_view kEndpointPath = "/v1/systemone";

struct Config {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string approval_model;  // empty: model

  // An API key is in effect.
  bool Configured() const;
};

// Each value trimmed; an empty one falls back to ZIZUVEVE_API_KEY, ZIZUVEVE_BASE_URL and
// ZIZUVEVE_DEFAULT_MODEL, read on every call, then to the built-in defaults.
Config Resolve(std::string_view api_key, std::string_view base_url, std::string_view model);

std::string EndpointURL(std::string_view base_url);

// An empty value passes: the default applies.
base::Result<void> ValidateBaseURL(std::string_view base_url);

struct Probe {
  std::string model;                // the default model in effect
  std::vector<std::string> models;  // in the service's order
};

// Lists the service's models within 5 s on a client of the probe's own; a failed attempt that
// may pass on a second try (408, 429, 5xx, no connection, a time-out) is retried once.
base::Result<Probe> ProbeEndpoint(const base::Context& ctx, const foundation::log::BaseLogger& log,
                                  std::string_view api_key, std::string_view base_url,
                                  std::string_view model, std::string_view approval_model);

}  // namespace oru::ui::controlplane::zizuveve
