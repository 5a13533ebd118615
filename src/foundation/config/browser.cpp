#include "foundation/config/browser.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/config/field_json.h"
#include "foundation/config/yaml_fields.h"

namespace oru::foundation::config::browser {
namespace {

using base::Error;
using base::Result;

// A literal IPv4 or IPv6 address of the loopback interface (IPv4-mapped forms included).
bool IsLoopbackLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(buf, kLoop, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
}

bool IsTriState(const std::string& v) { return v == kTriOn || v == kTriOff || v == kTriAsk; }

}  // namespace

Config DefaultConfig() {
  Config c;
  c.backend = kBackendRelay;
  c.relay.auto_connect = true;
  c.relay.host = "127.0.0.1";
  c.behavior.action_verification = true;
  c.behavior.screenshot_on_failure = true;
  c.behavior.timeout_seconds = 30;
  c.behavior.wait_strategy = "stable";
  c.policy.uploads = kTriAsk;
  c.policy.downloads = kTriOn;
  return c;
}

Result<void> Config::UnmarshalYAML(const YAML::Node& node) { return ReadYamlRecord(node, *this); }

Result<void> Config::Validate() const {
  if (backend != kBackendRelay) {
    return Error::New(fmt::format("browser: unknown backend {} (only {} is implemented)",
                                  base::Quote(backend), base::Quote(kBackendRelay)));
  }
  if (!IsLoopbackLiteral(relay.host)) {
    return Error::New(
        fmt::format("browser: relay host {} must be a loopback address", base::Quote(relay.host)));
  }
  if (relay.port < 0 || relay.port > 65535) {
    return Error::New(fmt::format("browser: relay port {} out of range", relay.port));
  }
  if (behavior.timeout_seconds < 1) return Error::New("browser: timeout_seconds must be > 0");
  if (behavior.wait_strategy != "stable" && behavior.wait_strategy != "none") {
    return Error::New(
        fmt::format("browser: unknown wait_strategy {}", base::Quote(behavior.wait_strategy)));
  }
  for (const TriState* v : {&policy.uploads, &policy.downloads}) {
    if (!IsTriState(*v)) {
      return Error::New(
          fmt::format("browser: policy switch {} must be on/off/ask", base::Quote(*v)));
    }
  }
  return base::Ok();
}

base::Duration Config::Timeout() const {
  if (behavior.timeout > base::Duration::zero()) return behavior.timeout;
  return base::SaturatingSeconds(behavior.timeout_seconds);
}

bool Config::Named() const {
  return presence.enabled || presence.auto_connect || presence.action_verification ||
         presence.screenshot_on_failure || presence.evaluate || presence.full_cdp;
}

Config Patch::Apply(const Config& config) const {
  Config c = config;
  if (enabled) c.enabled = *enabled;
  if (backend) c.backend = *backend;
  if (relay) {
    if (relay->auto_connect) c.relay.auto_connect = *relay->auto_connect;
    if (relay->host) c.relay.host = *relay->host;
    if (relay->port) c.relay.port = *relay->port;
  }
  if (behavior) {
    if (behavior->action_verification) {
      c.behavior.action_verification = *behavior->action_verification;
    }
    if (behavior->screenshot_on_failure) {
      c.behavior.screenshot_on_failure = *behavior->screenshot_on_failure;
    }
    if (behavior->timeout_seconds) c.behavior.timeout_seconds = *behavior->timeout_seconds;
    if (behavior->wait_strategy) c.behavior.wait_strategy = *behavior->wait_strategy;
  }
  if (policy) {
    if (policy->uploads) c.policy.uploads = *policy->uploads;
    if (policy->downloads) c.policy.downloads = *policy->downloads;
    if (policy->allowed_domains) c.policy.allowed_domains = *policy->allowed_domains;
    if (policy->blocked_domains) c.policy.blocked_domains = *policy->blocked_domains;
    if (policy->evaluate) c.policy.evaluate = *policy->evaluate;
    if (policy->full_cdp) c.policy.full_cdp = *policy->full_cdp;
  }
  return c;
}

void to_json(nlohmann::json& j, const Config& v) { RecordToJson(j, v); }
void from_json(const nlohmann::json& j, Config& v) { RecordFromJson(j, v = Config{}); }
void to_json(nlohmann::json& j, const Patch& v) { RecordToJson(j, v); }
void from_json(const nlohmann::json& j, Patch& v) { RecordFromJson(j, v = Patch{}); }

}  // namespace oru::foundation::config::browser
