#include <nlohmann/json.hpp>

#include "model/provider/platform/platform.h"

namespace oru::model::provider::platform {

namespace {

Patch Set(std::string path, nlohmann::json value) {
  return Patch{std::move(path), base::RawJson::FromJson(value)};
}

using Table = std::map<std::string, Thinking, std::less<>>;

const Table& conventions() {
  static const Table table = [] {
    Table t;
    t["openai"] = {.doc = "https://platform.openai.com/docs/api-reference/chat/create"};
    t["reasoning-effort"] = {.effort = "reasoning.effort",
                             .doc = "https://openrouter.ai/docs/use-cases/reasoning-tokens"};
    t["anthropic-thinking"] = {
        .doc = "https://docs.anthropic.com/en/docs/build-with-claude/extended-thinking"};
    t["google-thinking-budget"] = {.doc = "https://ai.google.dev/gemini-api/docs/thinking"};
    t["thinking-type"] = {.on = {Set("thinking.type", "enabled")},
                          .off = {Set("thinking.type", "disabled")},
                          .doc = "https://api-docs.deepseek.com/guides/thinking_mode"};
    t["thinking-type-clear"] = {
        .on = {Set("thinking.type", "enabled"), Set("thinking.clear_thinking", false)},
        .off = {Set("thinking.type", "disabled")},
        .doc = "https://docs.bigmodel.cn/cn/guide/capabilities/thinking-mode"};
    t["thinking-type-auto"] = {.on = {Set("thinking.type", "enabled")},
                               .off = {Set("thinking.type", "disabled")},
                               .doc = "https://www.volcengine.com/docs/82379/1449737"};
    t["thinking-string"] = {.on = {Set("thinking", "enabled")},
                            .off = {Set("thinking", "disabled")},
                            .doc = "https://platform.sensenova.cn/doc"};
    t["enable-thinking"] = {
        .on = {Set("enable_thinking", true)},
        .off = {Set("enable_thinking", false)},
        .doc = "https://www.alibabacloud.com/help/en/model-studio/deep-thinking"};
    t["reasoning-enabled"] = {.on = {Set("reasoning.enabled", true)},
                              .off = {Set("reasoning.enabled", false)},
                              .doc = "https://docs.together.ai/docs/reasoning-models"};
    t["chat-template-kwargs"] = {.off = {Set("chat_template_kwargs.enable_thinking", false)},
                                 .doc = "https://docs.salad.com/products/ai-gateway"};
    t["output-config-effort"] = {.off = {Set("thinking.type", "disabled")},
                                 .effort = "output_config.effort",
                                 .doc = "https://platform.minimax.io/docs/api-reference"};
    t["claude-adaptive"] = {
        .on = {Set("thinking.type", "adaptive")},
        .off = {Set("thinking.type", "disabled")},
        .effort = "output_config.effort",
        .doc = "https://docs.anthropic.com/en/docs/build-with-claude/extended-thinking"};
    return t;
  }();
  return table;
}

}  // namespace

std::string Patch::Text() const {
  const std::string& raw = value.Bytes();
  if (!raw.empty() && raw.front() == '"') {
    if (auto v = base::ParseJson(raw); v && v->is_string()) return v->get<std::string>();
  }
  return raw;
}

void Patch::Apply(nlohmann::json* body) const {
  if (body == nullptr || !body->is_object()) return;
  nlohmann::json* cur = body;
  std::string_view rest = path;
  while (true) {
    size_t dot = rest.find('.');
    std::string key(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*cur)[key] = base::RawToJson(value);
      return;
    }
    nlohmann::json& next = (*cur)[key];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
    rest.remove_prefix(dot + 1);
  }
}

const Thinking& Convention(std::string_view thinking_format) {
  const Table& t = conventions();
  auto it = t.find(thinking_format);
  return it != t.end() ? it->second : t.find("openai")->second;
}

std::vector<Patch> Thinking::PatchesFor(std::string_view requested, std::string_view level) const {
  if (requested == "off") return off;
  if (requested.empty()) return {};
  if (!effort.empty() && !level.empty()) {
    std::vector<Patch> out = on;
    out.push_back(Set(effort, std::string(level)));
    return out;
  }
  return on;
}

std::vector<Patch> ThinkingPatches(std::string_view effort, const standard::Model& model,
                                   const standard::ModelCompat& compat) {
  // An explicit "off" is honoured even for models that do not advertise reasoning.
  if (effort != "off" && !model.capabilities.reasoning) return {};
  std::string level(effort);
  if (auto it = compat.thinking_level_map.find(level); it != compat.thinking_level_map.end()) {
    level = it->second.value_or("");
  }
  return Convention(compat.thinking_format).PatchesFor(effort, level);
}

bool ThinkingSignatureRequired(const standard::ModelCompat& compat) {
  return compat.requires_thinking_signature.value_or(true);
}

}  // namespace oru::model::provider::platform
