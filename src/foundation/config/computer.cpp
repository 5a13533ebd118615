#include "foundation/config/computer.h"

#include <chrono>
#include <stdexcept>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/config/field_json.h"
#include "foundation/config/yaml_fields.h"

namespace oru::foundation::config::computer {
namespace {

using base::Error;
using base::Result;

bool IsTriState(const std::string& v) { return v == "on" || v == "off" || v == "ask"; }

}  // namespace

Config DefaultConfig() {
  Config c;
  c.backend = kBackendAuto;
  c.vision.screenshot_format = "png";
  c.vision.coordinate_actions = "ask";
  c.safety.approval_for_clipboard_write = true;
  c.safety.approval_for_consequential = true;
  c.safety.allow_coordinate_actions = "ask";
  c.helper.timeout_seconds = 30;
  return c;
}

Result<void> Config::UnmarshalYAML(const YAML::Node& node) { return ReadYamlRecord(node, *this); }

bool Config::Named() const {
  return presence.enabled || presence.vision_enabled || presence.approval_for_clipboard ||
         presence.approval_for_consequential;
}

Result<void> Config::Validate() const {
  if (backend != kBackendAuto && backend != kBackendNativeHelper) {
    return Error::New(fmt::format("computer: unknown backend {}", base::Quote(backend)));
  }
  for (const TriState* v : {&vision.coordinate_actions, &safety.allow_coordinate_actions}) {
    if (!IsTriState(*v)) {
      return Error::New(
          fmt::format("computer: policy switch {} must be on/off/ask", base::Quote(*v)));
    }
  }
  if (vision.screenshot_format != "png") {
    return Error::New(fmt::format("computer: unsupported screenshot_format {}",
                                  base::Quote(vision.screenshot_format)));
  }
  if (helper.timeout_seconds <= 0) {
    return Error::New("computer: helper timeout_seconds must be > 0");
  }
  return base::Ok();
}

base::Duration Config::HelperTimeout() const {
  return base::SaturatingSeconds(helper.timeout_seconds);
}

Config Patch::Apply(const Config& config) const {
  Config c = config;
  if (enabled) c.enabled = *enabled;
  if (backend) c.backend = *backend;
  if (vision) {
    if (vision->enabled) c.vision.enabled = *vision->enabled;
    if (vision->screenshot_format) c.vision.screenshot_format = *vision->screenshot_format;
    if (vision->coordinate_actions) c.vision.coordinate_actions = *vision->coordinate_actions;
  }
  if (safety) {
    if (safety->approval_for_clipboard_write) {
      c.safety.approval_for_clipboard_write = *safety->approval_for_clipboard_write;
    }
    if (safety->approval_for_consequential) {
      c.safety.approval_for_consequential = *safety->approval_for_consequential;
    }
    if (safety->allow_coordinate_actions) {
      c.safety.allow_coordinate_actions = *safety->allow_coordinate_actions;
    }
  }
  if (helper) {
    if (helper->exec) c.helper.exec = *helper->exec;
    if (helper->timeout_seconds) c.helper.timeout_seconds = *helper->timeout_seconds;
  }
  return c;
}

void to_json(nlohmann::json& j, const Config& v) { RecordToJson(j, v); }
void from_json(const nlohmann::json& j, Config& v) { RecordFromJson(j, v = Config{}); }
void to_json(nlohmann::json& j, const Patch& v) { RecordToJson(j, v); }
void from_json(const nlohmann::json& j, Patch& v) { RecordFromJson(j, v = Patch{}); }

}  // namespace oru::foundation::config::computer
