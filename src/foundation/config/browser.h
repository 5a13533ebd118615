// The `browser` section of the configuration: switches, relay address, behaviour and page
// policy, with the partial update that the settings views send.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace YAML {
class Node;
}

namespace oru::foundation::config::browser {

// The backend implementation; only "relay" exists.
using BackendKind = std::string;
inline constexpr const char* kBackendRelay = "relay";

// "on", "off" or "ask".
using TriState = std::string;
inline constexpr const char* kTriOn = "on";
inline constexpr const char* kTriOff = "off";
inline constexpr const char* kTriAsk = "ask";

struct RelayConfig {
  bool auto_connect = false;
  std::string host;
  int64_t port = 0;

  bool operator==(const RelayConfig&) const = default;
};

struct BehaviorConfig {
  bool action_verification = false;
  bool screenshot_on_failure = false;
  int64_t timeout_seconds = 0;
  std::string wait_strategy;
  // Filled by the composition root; no file form carries it.
  base::Duration timeout{0};

  bool operator==(const BehaviorConfig&) const = default;
};

struct PolicyConfig {
  TriState uploads;
  TriState downloads;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
  bool evaluate = false;
  bool full_cdp = false;

  bool operator==(const PolicyConfig&) const = default;
};

// Which switches the last decoded YAML text wrote, whatever their value, so that a layer's
// explicit false can win over a lower layer.
struct Presence {
  bool enabled = false;
  bool auto_connect = false;
  bool action_verification = false;
  bool screenshot_on_failure = false;
  bool evaluate = false;
  bool full_cdp = false;

  bool operator==(const Presence&) const = default;
};

struct Config {
  bool enabled = false;
  BackendKind backend;
  RelayConfig relay;
  BehaviorConfig behavior;
  PolicyConfig policy;
  Presence presence;

  // Replaces the record with what the section node says (unnamed keys zero, not defaults) and
  // notes the switches it named. On error the record is unchanged.
  base::Result<void> UnmarshalYAML(const YAML::Node& node);
  // The first failing check, in the fixed order of the checks.
  base::Result<void> Validate() const;
  // The derived time limit when set, else timeout_seconds.
  base::Duration Timeout() const;
  // True when any presence flag is set.
  bool Named() const;

  bool operator==(const Config&) const = default;
};

// The built-in defaults of the section.
Config DefaultConfig();

struct RelayPatch {
  std::optional<bool> auto_connect;
  std::optional<std::string> host;
  std::optional<int64_t> port;
};

struct BehaviorPatch {
  std::optional<bool> action_verification;
  std::optional<bool> screenshot_on_failure;
  std::optional<int64_t> timeout_seconds;
  std::optional<std::string> wait_strategy;
};

struct PolicyPatch {
  std::optional<TriState> uploads;
  std::optional<TriState> downloads;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
  std::optional<bool> evaluate;
  std::optional<bool> full_cdp;
};

// A partial update: a present member replaces its field, also with false, 0 or "".
struct Patch {
  std::optional<bool> enabled;
  std::optional<BackendKind> backend;
  std::optional<RelayPatch> relay;
  std::optional<BehaviorPatch> behavior;
  std::optional<PolicyPatch> policy;

  // The configuration with the present members written over it; never validates.
  Config Apply(const Config& config) const;
};

// JSON form of the settings views: the YAML keys; presence and the derived limit are never
// written or read.
void to_json(nlohmann::json& j, const Config& v);
void from_json(const nlohmann::json& j, Config& v);
// Absent members are left out.
void to_json(nlohmann::json& j, const Patch& v);
void from_json(const nlohmann::json& j, Patch& v);

}  // namespace oru::foundation::config::browser
