// Handlers of the session state, the model and the thinking level.
#include <algorithm>

#include "base/ascii.h"
#include "base/json.h"
#include "foundation/standard/commands.h"
#include "wire/piwire/mappers.h"
#include "wire/rpc/internal/request.h"
#include "wire/rpc/server.h"

namespace oru::wire::rpc {
namespace {

piwire::Response Failure(const Command& cmd, std::string error) {
  return piwire::ErrorResponse(cmd.id, cmd.type, std::move(error));
}

std::string Mode(const std::string& configured) {
  return configured == "all" ? "all" : "one-at-a-time";
}

using internal::RequestText;

}  // namespace

piwire::Model Server::WireModel(const standard::Model& model) {
  return piwire::MapModel(
      [this](const standard::Model& m) {
        return app_.ModelEndpoint(m.ref.provider_id.String(), m.ref.model_id.String());
      },
      model);
}

std::string Server::EffectiveThinkingLevel() {
  std::string level = app_.Settings().reasoning_effort;
  if (auto view = Current()) {
    auto [model, has_model] = view->CurrentModelSnapshot();
    if (has_model) level = piwire::ClampThinkingLevel(level, model);
  }
  return level;
}

std::optional<piwire::Response> Server::HandleGetState(const base::Context&, const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto projection = view->Source().RuntimeProjection();
  auto settings = app_.Settings();
  piwire::SessionState state{
      .session_file = "oru.db",
      .thinking_level = EffectiveThinkingLevel(),
      .steering_mode = Mode(settings.steering_mode),
      .follow_up_mode = Mode(settings.follow_up_mode),
      .session_id = view->ID().String(),
      .message_count = view->MessageCount(),
      .pending_message_count = static_cast<int64_t>(projection.pending_steering.size() +
                                                    projection.pending_followups.size()),
      .is_streaming = projection.turn_status == standard::kTurnRunning,
      .is_compacting = view->IsCompacting(),
      .auto_compaction_enabled = app_.AutoCompact()};
  if (projection.model) state.model = WireModel(*projection.model);
  std::string title(base::ascii::TrimSpace(view->Source().State().session.title));
  if (!title.empty()) state.session_name = title;
  piwire::Object data;
  to_json(data, state);
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleSetModel(const base::Context& ctx,
                                                       const Command& cmd) {
  auto provider = RequestText(cmd.raw, "provider");
  if (!provider) return Failure(cmd, provider.error().Message());
  auto model_id = RequestText(cmd.raw, "modelId");
  if (!model_id) return Failure(cmd, model_id.error().Message());
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto model = app_.FindModel(*provider, *model_id);
  if (!model) return Failure(cmd, "Model not found: " + *provider + "/" + *model_id);
  auto [failure, ack] = Execute(ctx, view->ID(), standard::kCommandSwitchModel,
                                base::Json(standard::SwitchModelPayload{.model = model->ref}));
  if (failure) return Failure(cmd, failure->error);
  // The runtime's model event comes later; the client's next command already means this model.
  view->TrackModel(*model);
  piwire::Object data;
  to_json(data, WireModel(*model));
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleCycleModel(const base::Context& ctx,
                                                         const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto models = app_.AvailableModels();
  auto key = [](const standard::Model& m) { return m.ref.String(); };
  std::vector<standard::Model> scoped;
  for (const auto& pattern : app_.ScopedModels()) {
    for (const auto& m : models) {
      bool match = key(m) == pattern || pattern == m.ref.provider_id.String() + "/*";
      bool seen = std::any_of(scoped.begin(), scoped.end(),
                              [&](const standard::Model& s) { return key(s) == key(m); });
      if (match && !seen) scoped.push_back(m);
    }
  }
  const bool is_scoped = !scoped.empty();
  const auto& cycle = is_scoped ? scoped : models;
  if (cycle.size() < 2) return piwire::SuccessResponseData(cmd.id, cmd.type, nullptr);
  size_t pos = 0;
  if (auto current = view->Source().RuntimeProjection().model) {
    for (size_t i = 0; i < cycle.size(); ++i) {
      if (cycle[i].ref == current->ref) {
        pos = i;
        break;
      }
    }
  }
  const auto& next = cycle[(pos + 1) % cycle.size()];
  auto [failure, ack] = Execute(ctx, view->ID(), standard::kCommandSwitchModel,
                                base::Json(standard::SwitchModelPayload{.model = next.ref}));
  if (failure) return Failure(cmd, failure->error);
  view->TrackModel(next);
  piwire::Object model;
  to_json(model, WireModel(next));
  piwire::Object data = piwire::Object::object();
  data["model"] = model;
  data["thinkingLevel"] = EffectiveThinkingLevel();
  data["isScoped"] = is_scoped;
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleGetAvailableModels(const base::Context&,
                                                                 const Command& cmd) {
  piwire::Object models = piwire::Object::array();
  for (const auto& m : app_.AvailableModels()) {
    piwire::Object j;
    to_json(j, WireModel(m));
    models.push_back(std::move(j));
  }
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"models", models}});
}

std::optional<piwire::Response> Server::HandleSetThinkingLevel(const base::Context&,
                                                               const Command& cmd) {
  auto level = RequestText(cmd.raw, "level");
  if (!level) return Failure(cmd, level.error().Message());
  const auto& scale = piwire::ThinkingLevels();
  if (std::find(scale.begin(), scale.end(), *level) == scale.end()) {
    return Failure(cmd, "Invalid thinking level: " + *level);
  }
  std::string before = app_.Settings().reasoning_effort;
  if (auto r = app_.ApplySettingsInMemory({.thinking_level = *level}); !r) {
    return Failure(cmd, r.error().Message());
  }
  std::string effective = EffectiveThinkingLevel();
  if (effective != before) Emit(piwire::Event{piwire::ThinkingLevelChangedEvent{effective}});
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

std::optional<piwire::Response> Server::HandleCycleThinkingLevel(const base::Context&,
                                                                 const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto [model, has_model] = view->CurrentModelSnapshot();
  if (has_model && !model.capabilities.reasoning) {
    return piwire::SuccessResponseData(cmd.id, cmd.type, nullptr);
  }
  auto levels =
      has_model ? piwire::AvailableThinkingLevels(model) : std::vector<std::string>{"off"};
  auto at = std::find(levels.begin(), levels.end(), EffectiveThinkingLevel());
  size_t pos = at == levels.end() ? 0 : static_cast<size_t>(at - levels.begin());
  std::string next = levels[(pos + 1) % levels.size()];
  if (auto r = app_.ApplySettingsInMemory({.thinking_level = next}); !r) {
    return Failure(cmd, r.error().Message());
  }
  Emit(piwire::Event{piwire::ThinkingLevelChangedEvent{next}});
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"level", next}});
}

std::optional<piwire::Response> Server::HandleGetAvailableThinkingLevels(const base::Context&,
                                                                         const Command& cmd) {
  std::vector<std::string> levels = {"off"};
  if (auto view = Current()) {
    auto [model, has_model] = view->CurrentModelSnapshot();
    if (has_model) levels = piwire::AvailableThinkingLevels(model);
  }
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"levels", levels}});
}

}  // namespace oru::wire::rpc
