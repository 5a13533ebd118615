// Handlers that start, steer and queue turns.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "foundation/standard/commands.h"
#include "wire/piwire/mappers.h"
#include "wire/rpc/server.h"

namespace oru::wire::rpc {
namespace {

using standard::EventKind;

constexpr int kPromptRetries = 200;
constexpr auto kPromptRetryDelay = std::chrono::milliseconds(5);

piwire::Response Failure(const Command& cmd, std::string error) {
  return piwire::ErrorResponse(cmd.id, cmd.type, std::move(error));
}
piwire::Response Success(const Command& cmd) {
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

struct MessageRequest {
  std::string message;
  std::vector<standard::ImageContent> images;
  std::string streaming_behavior;
  std::string mode;
};

std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(fmt::format("json: {}: expected a string", key));
  return it->get<std::string>();
}

// Images whose data is not standard Base64 are left out.
base::Result<MessageRequest> DecodeMessage(const std::string& raw) {
  auto j = base::ParseJson(raw);
  if (!j) return j.error();
  MessageRequest r;
  try {
    r.message = Text(*j, "message");
    r.streaming_behavior = Text(*j, "streamingBehavior");
    r.mode = Text(*j, "mode");
    if (auto it = j->find("images"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("json: images: expected a list");
      for (const auto& image : *it) {
        if (!image.is_object()) throw std::runtime_error("json: images: expected an object");
        auto data = base::Base64Decode(Text(image, "data"));
        if (!data) continue;
        r.images.push_back(standard::ImageContent{.media_type = Text(image, "mimeType"),
                                                  .data = std::move(*data)});
      }
    }
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return r;
}

base::Json TurnPayload(const MessageRequest& r) {
  return base::Json(standard::SubmitTurnPayload{.input = r.message, .images = r.images});
}

std::string NowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

std::optional<piwire::Response> Server::HandlePrompt(const base::Context& ctx, const Command& cmd) {
  auto req = DecodeMessage(cmd.raw);
  if (!req) return Failure(cmd, req.error().Message());
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  standard::CommandType type = standard::kCommandSubmitTurn;
  if (view->IsStreaming()) {
    if (req->streaming_behavior.empty()) {
      return Failure(cmd,
                     "Agent is already processing. Specify streamingBehavior ('steer' or "
                     "'followUp') to queue the message.");
    }
    if (req->streaming_behavior == "steer") {
      type = standard::kCommandSteer;
    } else if (req->streaming_behavior == "followUp") {
      type = standard::kCommandQueueFollowup;
    } else {
      return Failure(cmd, "Invalid streamingBehavior: " + req->streaming_behavior);
    }
  }
  for (int attempt = 0;; ++attempt) {
    auto [failure, ack] = Execute(ctx, view->ID(), type, TurnPayload(*req));
    if (!failure) return Success(cmd);
    // The previous turn may still be finishing: a conflict is retried while nothing streams.
    bool conflict = ack.error && ack.error->code == "command.conflict";
    if (attempt >= kPromptRetries || !conflict || view->IsStreaming()) {
      return Failure(cmd, failure->error);
    }
    std::this_thread::sleep_for(kPromptRetryDelay);
  }
}

std::optional<piwire::Response> Server::HandleSteer(const base::Context& ctx, const Command& cmd) {
  return HandleQueued(ctx, cmd, standard::kCommandSteer);
}

std::optional<piwire::Response> Server::HandleFollowUp(const base::Context& ctx,
                                                       const Command& cmd) {
  return HandleQueued(ctx, cmd, standard::kCommandQueueFollowup);
}

std::optional<piwire::Response> Server::HandleQueued(const base::Context& ctx, const Command& cmd,
                                                     const standard::CommandType& type) {
  auto req = DecodeMessage(cmd.raw);
  if (!req) return Failure(cmd, req.error().Message());
  if (req->message.starts_with("/")) {
    return Failure(cmd, "Commands cannot be queued. Use prompt instead.");
  }
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  if (view->IsStreaming()) {
    auto [failure, ack] = Execute(ctx, view->ID(), type, TurnPayload(*req));
    return failure ? Failure(cmd, failure->error) : Success(cmd);
  }
  if (auto queued = QueueDirectly(*view, type, TurnPayload(*req)); !queued) {
    return Failure(cmd, queued.error().Message());
  }
  return Success(cmd);
}

base::Result<void> Server::QueueDirectly(SessionView& view, const standard::CommandType& type,
                                         const base::Json& payload) {
  auto payload_text = base::DumpJson(payload);
  if (!payload_text) return payload_text.error();
  standard::CommandEnvelope command{.id = standard::CommandID(base::NewUUIDv4()),
                                    .session_id = view.ID(),
                                    .type = type,
                                    .payload = base::RawJson::Unchecked(*payload_text)};
  standard::EventEnvelope env{
      .version = 1,
      .id = standard::EventID(base::NewUUIDv4()),
      .session_id = view.ID(),
      .type = standard::ToEventType(type == standard::kCommandSteer ? EventKind::kSteeringQueued
                                                                    : EventKind::kFollowupQueued),
      .durability = standard::kEventDurabilityDurable,
      .timestamp = base::Now(),
      .payload = base::RawJson::Unchecked(standard::MarshalCommandEnvelope(command))};
  auto stored = view.Source().AppendCommittedEvent(base::Context::Background(), env);
  if (!stored) return stored.error();
  return base::Ok();
}

base::Result<void> Server::CancelQueuedCommand(SessionView& view, const standard::EventType& type,
                                               const standard::CommandEnvelope& command) {
  standard::EventEnvelope env{
      .version = 1,
      .id = standard::EventID(fmt::format("evt-cancel-{}-{}", NowNanos(), command.id.String())),
      .session_id = view.ID(),
      .type = type,
      .durability = standard::kEventDurabilityDurable,
      .timestamp = base::Now(),
      .payload = base::RawJson::Unchecked(standard::MarshalCommandEnvelope(command))};
  auto stored = view.Source().AppendCommittedEvent(base::Context::Background(), env);
  if (!stored) return stored.error();
  return base::Ok();
}

std::optional<piwire::Response> Server::HandleAbort(const base::Context& ctx, const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto [failure, ack] = Execute(ctx, view->ID(), standard::kCommandAbort, std::nullopt);
  if (failure) return Failure(cmd, failure->error);
  WaitSettled(ctx);
  return Success(cmd);
}

void Server::WaitSettled(const base::Context& ctx) {
  auto view = Current();
  if (!view) return;
  std::unique_lock lk(settle_mu_);
  const uint64_t gen = settle_gen_;
  lk.unlock();
  if (view->RuntimeProjection().turn_status != standard::kTurnRunning) return;
  auto wake = ctx.OnCancel([this] {
    std::lock_guard g(settle_mu_);
    settle_cv_.notify_all();
  });
  lk.lock();
  settle_cv_.wait(lk, [&] { return settle_gen_ != gen || ctx.Done(); });
}

void Server::SignalSettled() {
  std::lock_guard lk(settle_mu_);
  ++settle_gen_;
  settle_cv_.notify_all();
}

std::optional<piwire::Response> Server::HandleClearQueue(const base::Context&, const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto projection = view->Source().RuntimeProjection();
  base::Json steering = base::Json::array();
  base::Json follow_up = base::Json::array();
  for (const auto& c : projection.pending_steering) {
    auto r = CancelQueuedCommand(*view, standard::ToEventType(EventKind::kSteeringCancelled), c);
    if (!r) return Failure(cmd, r.error().Message());
    steering.push_back(piwire::ExtractCommandInput(c));
  }
  for (const auto& c : projection.pending_followups) {
    auto r = CancelQueuedCommand(*view, standard::ToEventType(EventKind::kFollowupCancelled), c);
    if (!r) return Failure(cmd, r.error().Message());
    follow_up.push_back(piwire::ExtractCommandInput(c));
  }
  piwire::Object data = piwire::Object::object();
  data["steering"] = steering;
  data["followUp"] = follow_up;
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

namespace {

// Any mode other than exactly "all" is one at a time.
std::optional<piwire::Response> SetQueueMode(App& app, const Command& cmd, bool steering) {
  auto req = DecodeMessage(cmd.raw);
  if (!req) return Failure(cmd, req.error().Message());
  std::string mode = req->mode == "all" ? "all" : "one-at-a-time";
  SettingsPatch patch;
  (steering ? patch.steering_mode : patch.follow_up_mode) = mode;
  auto r = app.ApplySettingsInMemory(patch);
  return r ? Success(cmd) : Failure(cmd, r.error().Message());
}

}  // namespace

std::optional<piwire::Response> Server::HandleSetSteeringMode(const base::Context&,
                                                              const Command& cmd) {
  return SetQueueMode(app_, cmd, true);
}

std::optional<piwire::Response> Server::HandleSetFollowUpMode(const base::Context&,
                                                              const Command& cmd) {
  return SetQueueMode(app_, cmd, false);
}

}  // namespace oru::wire::rpc
