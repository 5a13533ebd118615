#include "platform/computer/config.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/gofmt.h"

namespace oru::platform::computer {
namespace {

using base::Error;
using base::Result;

// YAML reading in the manner of the configuration loader: null leaves the zero value, a value
// of the wrong kind is an error naming its line.
class Reader {
 public:
  std::optional<Error> err;

  static bool Given(const YAML::Node& map, const char* key) {
    if (!map.IsMap()) return false;
    YAML::Node v = map[key];
    return v.IsDefined() && !v.IsNull();
  }

  YAML::Node Map(const YAML::Node& map, const char* key) {
    if (!Given(map, key)) return YAML::Node();
    YAML::Node v = map[key];
    if (!v.IsMap()) Fail(v, "a mapping");
    return v;
  }

  void Str(const YAML::Node& map, const char* key, std::string& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    if (!v.IsScalar()) return Fail(v, "string");
    out = v.Scalar();
  }

  void Bool(const YAML::Node& map, const char* key, bool& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    bool b = false;
    if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<bool>::decode(v, b)) {
      return Fail(v, "bool");
    }
    out = b;
  }

  void Int(const YAML::Node& map, const char* key, int64_t& out) {
    if (!Given(map, key)) return;
    YAML::Node v = map[key];
    long long n = 0;
    if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<long long>::decode(v, n)) {
      return Fail(v, "int");
    }
    out = n;
  }

 private:
  void Fail(const YAML::Node& v, const char* want) {
    if (err) return;
    const char* kind = v.IsMap() ? "!!map" : v.IsSequence() ? "!!seq" : "!!str";
    err = Error::New(fmt::format("yaml: line {}: cannot unmarshal {} `{}` into {}",
                                 v.Mark().line + 1, kind, v.IsScalar() ? v.Scalar() : "",
                                 want));
  }
};

Result<Config> Decode(const YAML::Node& node) {
  Config c;
  if (node.IsNull() || !node.IsDefined()) return c;
  if (!node.IsMap()) {
    return Error::New(fmt::format("yaml: line {}: cannot unmarshal into computer config",
                                  node.Mark().line + 1));
  }
  Reader r;
  r.Bool(node, "enabled", c.enabled);
  r.Str(node, "backend", c.backend);
  YAML::Node vision = r.Map(node, "vision");
  r.Bool(vision, "enabled", c.vision.enabled);
  r.Str(vision, "screenshot_format", c.vision.screenshot_format);
  r.Str(vision, "coordinate_actions", c.vision.coordinate_actions);
  YAML::Node safety = r.Map(node, "safety");
  r.Bool(safety, "approval_for_clipboard_write", c.safety.approval_for_clipboard_write);
  r.Bool(safety, "approval_for_consequential", c.safety.approval_for_consequential);
  r.Str(safety, "allow_coordinate_actions", c.safety.allow_coordinate_actions);
  YAML::Node helper = r.Map(node, "helper");
  r.Str(helper, "exec", c.helper.exec);
  r.Int(helper, "timeout_seconds", c.helper.timeout_seconds);
  if (r.err) return *r.err;

  c.presence.enabled = Reader::Given(node, "enabled");
  c.presence.vision_enabled = Reader::Given(vision, "enabled");
  c.presence.approval_for_clipboard = Reader::Given(safety, "approval_for_clipboard_write");
  c.presence.approval_for_consequential = Reader::Given(safety, "approval_for_consequential");
  return c;
}

bool IsTriState(const std::string& v) { return v == "on" || v == "off" || v == "ask"; }

template <typename T>
void ReadIf(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename T>
void ReadOpt(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

template <typename T>
void WriteOpt(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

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

Result<void> Config::UnmarshalYAML(const YAML::Node& node) {
  try {
    Result<Config> decoded = Decode(node);
    if (!decoded) return decoded.error();
    *this = std::move(*decoded);
    return base::Ok();
  } catch (const std::exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
}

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
  return std::chrono::seconds(helper.timeout_seconds);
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

void to_json(nlohmann::json& j, const Config& v) {
  nlohmann::json helper = {{"timeout_seconds", v.helper.timeout_seconds}};
  if (!v.helper.exec.empty()) helper["exec"] = v.helper.exec;
  j = nlohmann::json{
      {"enabled", v.enabled},
      {"backend", v.backend},
      {"vision",
       {{"enabled", v.vision.enabled},
        {"screenshot_format", v.vision.screenshot_format},
        {"coordinate_actions", v.vision.coordinate_actions}}},
      {"safety",
       {{"approval_for_clipboard_write", v.safety.approval_for_clipboard_write},
        {"approval_for_consequential", v.safety.approval_for_consequential},
        {"allow_coordinate_actions", v.safety.allow_coordinate_actions}}},
      {"helper", std::move(helper)},
  };
}

void from_json(const nlohmann::json& j, Config& v) {
  Config c;
  ReadIf(j, "enabled", c.enabled);
  ReadIf(j, "backend", c.backend);
  if (auto it = j.find("vision"); it != j.end() && !it->is_null()) {
    ReadIf(*it, "enabled", c.vision.enabled);
    ReadIf(*it, "screenshot_format", c.vision.screenshot_format);
    ReadIf(*it, "coordinate_actions", c.vision.coordinate_actions);
  }
  if (auto it = j.find("safety"); it != j.end() && !it->is_null()) {
    ReadIf(*it, "approval_for_clipboard_write", c.safety.approval_for_clipboard_write);
    ReadIf(*it, "approval_for_consequential", c.safety.approval_for_consequential);
    ReadIf(*it, "allow_coordinate_actions", c.safety.allow_coordinate_actions);
  }
  if (auto it = j.find("helper"); it != j.end() && !it->is_null()) {
    ReadIf(*it, "exec", c.helper.exec);
    ReadIf(*it, "timeout_seconds", c.helper.timeout_seconds);
  }
  v = std::move(c);
}

void to_json(nlohmann::json& j, const Patch& v) {
  j = nlohmann::json::object();
  WriteOpt(j, "enabled", v.enabled);
  WriteOpt(j, "backend", v.backend);
  if (v.vision) {
    nlohmann::json o = nlohmann::json::object();
    WriteOpt(o, "enabled", v.vision->enabled);
    WriteOpt(o, "screenshot_format", v.vision->screenshot_format);
    WriteOpt(o, "coordinate_actions", v.vision->coordinate_actions);
    j["vision"] = std::move(o);
  }
  if (v.safety) {
    nlohmann::json o = nlohmann::json::object();
    WriteOpt(o, "approval_for_clipboard_write", v.safety->approval_for_clipboard_write);
    WriteOpt(o, "approval_for_consequential", v.safety->approval_for_consequential);
    WriteOpt(o, "allow_coordinate_actions", v.safety->allow_coordinate_actions);
    j["safety"] = std::move(o);
  }
  if (v.helper) {
    nlohmann::json o = nlohmann::json::object();
    WriteOpt(o, "exec", v.helper->exec);
    WriteOpt(o, "timeout_seconds", v.helper->timeout_seconds);
    j["helper"] = std::move(o);
  }
}

void from_json(const nlohmann::json& j, Patch& v) {
  Patch p;
  ReadOpt(j, "enabled", p.enabled);
  ReadOpt(j, "backend", p.backend);
  if (auto it = j.find("vision"); it != j.end() && !it->is_null()) {
    VisionPatch o;
    ReadOpt(*it, "enabled", o.enabled);
    ReadOpt(*it, "screenshot_format", o.screenshot_format);
    ReadOpt(*it, "coordinate_actions", o.coordinate_actions);
    p.vision = o;
  }
  if (auto it = j.find("safety"); it != j.end() && !it->is_null()) {
    SafetyPatch o;
    ReadOpt(*it, "approval_for_clipboard_write", o.approval_for_clipboard_write);
    ReadOpt(*it, "approval_for_consequential", o.approval_for_consequential);
    ReadOpt(*it, "allow_coordinate_actions", o.allow_coordinate_actions);
    p.safety = o;
  }
  if (auto it = j.find("helper"); it != j.end() && !it->is_null()) {
    HelperPatch o;
    ReadOpt(*it, "exec", o.exec);
    ReadOpt(*it, "timeout_seconds", o.timeout_seconds);
    p.helper = o;
  }
  v = std::move(p);
}

}  // namespace oru::platform::computer
