// The `computer` section of the configuration: desktop control switches, vision, safety gates
// and the helper process, with the partial update that the settings views send.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace YAML {
class Node;
}

namespace oru::foundation::config::computer {

// "auto" or "native_helper".
using BackendKind = std::string;
inline constexpr const char* kBackendAuto = "auto";
inline constexpr const char* kBackendNativeHelper = "native_helper";

// "on", "off" or "ask".
using TriState = std::string;

struct VisionConfig {
  bool enabled = false;
  std::string screenshot_format;
  TriState coordinate_actions;

  bool operator==(const VisionConfig&) const = default;
};

struct SafetyConfig {
  bool approval_for_clipboard_write = false;
  bool approval_for_consequential = false;
  TriState allow_coordinate_actions;

  bool operator==(const SafetyConfig&) const = default;
};

struct HelperConfig {
  std::string exec;  // left out of YAML and JSON when empty
  int64_t timeout_seconds = 0;

  bool operator==(const HelperConfig&) const = default;
};

// Which of the four switches the last decoded YAML text named, whatever their value.
struct Presence {
  bool enabled = false;
  bool vision_enabled = false;
  bool approval_for_clipboard = false;
  bool approval_for_consequential = false;

  bool operator==(const Presence&) const = default;
};

struct Config {
  bool enabled = false;
  BackendKind backend;
  VisionConfig vision;
  SafetyConfig safety;
  HelperConfig helper;
  Presence presence;

  // Replaces the record with what the section node says (unnamed keys zero, not defaults) and
  // notes the switches it named. On error the record is unchanged.
  base::Result<void> UnmarshalYAML(const YAML::Node& node);
  bool Named() const;
  base::Result<void> Validate() const;
  base::Duration HelperTimeout() const;

  bool operator==(const Config&) const = default;
};

// The built-in defaults of the section.
Config DefaultConfig();

struct VisionPatch {
  std::optional<bool> enabled;
  std::optional<std::string> screenshot_format;
  std::optional<TriState> coordinate_actions;
};

struct SafetyPatch {
  std::optional<bool> approval_for_clipboard_write;
  std::optional<bool> approval_for_consequential;
  std::optional<TriState> allow_coordinate_actions;
};

struct HelperPatch {
  std::optional<std::string> exec;
  std::optional<int64_t> timeout_seconds;
};

// A partial update: a present member replaces its field, also with false, 0 or "".
struct Patch {
  std::optional<bool> enabled;
  std::optional<BackendKind> backend;
  std::optional<VisionPatch> vision;
  std::optional<SafetyPatch> safety;
  std::optional<HelperPatch> helper;

  // The configuration with the present members written over it, presence kept; never validates.
  Config Apply(const Config& config) const;
};

void to_json(nlohmann::json& j, const Config& v);
void from_json(const nlohmann::json& j, Config& v);
void to_json(nlohmann::json& j, const Patch& v);
void from_json(const nlohmann::json& j, Patch& v);

}  // namespace oru::foundation::config::computer
