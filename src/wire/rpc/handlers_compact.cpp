// Compaction and the two automatic switches.
#include <chrono>
#include <thread>

#include "base/json.h"
#include "foundation/orupath/orupath.h"
#include "foundation/standard/commands.h"
#include "wire/piwire/mappers.h"
#include "wire/rpc/server.h"

namespace oru::wire::rpc {
namespace {

constexpr int kCompactAttempts = 25;
constexpr auto kCompactWait = std::chrono::milliseconds(500);
constexpr auto kCompactPoll = std::chrono::milliseconds(20);

piwire::Response Failure(const Command& cmd, std::string error) {
  return piwire::ErrorResponse(cmd.id, cmd.type, std::move(error));
}

piwire::Response Skipped(const Command& cmd, std::string reason) {
  piwire::Object data;
  to_json(data, piwire::CompactionResult{.skipped = true, .skip_reason = std::move(reason)});
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

// The "enabled" flag; a member of another type is an error.
base::Result<bool> Enabled(const std::string& raw) {
  auto j = base::ParseJson(raw);
  if (!j || !j->is_object()) return false;
  auto it = j->find("enabled");
  if (it == j->end() || it->is_null()) return false;
  if (!it->is_boolean()) return base::Error::New("json: enabled: expected a flag");
  return it->get<bool>();
}

}  // namespace

void Server::SignalCompaction() {
  std::lock_guard lk(settle_mu_);
  ++compaction_gen_;
  settle_cv_.notify_all();
}

std::optional<piwire::Response> Server::HandleCompact(const base::Context& ctx,
                                                      const Command& cmd) {
  std::string instructions;
  if (auto j = base::ParseJson(cmd.raw); j && j->is_object()) {
    auto it = j->find("customInstructions");
    if (it != j->end() && it->is_string()) instructions = it->get<std::string>();
  }
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  view->SetCompactionReason("manual");
  view->SetCompacting(true);
  Emit(piwire::Event{piwire::CompactionStartEvent{"manual"}});
  // Clients close what compaction_start opened only on a compaction_end; the translator sends
  // one with the compaction's event, so an attempt that made none ends here.
  auto end_without = [this](const std::string& why) {
    Emit(piwire::Event{piwire::CompactionEndEvent{.reason = "manual", .error_message = why}});
  };
  auto count = [&] { return view->Source().State().compactions.size(); };
  auto wake = ctx.OnCancel([this] {
    std::lock_guard g(settle_mu_);
    settle_cv_.notify_all();
  });

  std::optional<standard::Compaction> created;
  for (int attempt = 0; attempt < kCompactAttempts && !created; ++attempt) {
    const size_t before = count();
    uint64_t gen;
    {
      std::lock_guard lk(settle_mu_);
      gen = compaction_gen_;
    }
    auto [failure, ack] =
        Execute(ctx, view->ID(), standard::kCommandCompactContext,
                base::Json(standard::CompactContextPayload{.instructions = instructions}));
    if (failure) {
      view->SetCompacting(false);
      if (!ack.error || before > 0) {
        end_without(failure->error);
        return Failure(cmd, failure->error);
      }
      std::string reason = ack.error->message.empty() ? "not compactable" : ack.error->message;
      end_without(reason);
      return Skipped(cmd, std::move(reason));
    }
    const auto deadline = std::chrono::steady_clock::now() + kCompactWait;
    while (true) {
      if (auto state = view->Source().State(); state.compactions.size() > before) {
        created = state.compactions.back();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::unique_lock lk(settle_mu_);
      // The end of ctx makes this wait return at once; the deadline still bounds the attempt.
      settle_cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + kCompactPoll),
                            [&] { return compaction_gen_ != gen || ctx.Done(); });
      gen = compaction_gen_;
    }
    if (!created && !view->IsStreaming()) std::this_thread::sleep_for(kCompactPoll);
  }
  view->SetCompacting(false);
  if (!created) {
    std::string reason =
        view->IsStreaming() ? "deferred to next safe point of running turn" : "not compactable";
    end_without(reason);
    return Skipped(cmd, std::move(reason));
  }
  piwire::Object data;
  to_json(data, piwire::CompactionResult{.summary = created->summary,
                                         .first_kept_entry_id = created->from.String(),
                                         .tokens_before = created->token_before,
                                         .estimated_tokens_after = created->token_after,
                                         .usage = piwire::MapUsage(created->usage)});
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleSetAutoCompaction(const base::Context&,
                                                                const Command& cmd) {
  auto enabled = Enabled(cmd.raw);
  if (!enabled) return Failure(cmd, enabled.error().Message());
  app_.SetAutoCompact(*enabled);
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

std::optional<piwire::Response> Server::HandleSetAutoRetry(const base::Context&,
                                                           const Command& cmd) {
  auto enabled = Enabled(cmd.raw);
  if (!enabled) return Failure(cmd, enabled.error().Message());
  if (auto r = app_.ApplySettingsInMemory({.provider_retry_enabled = *enabled}); !r) {
    return Failure(cmd, r.error().Message());
  }
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

std::string SourceScopeForPath(std::string_view home, std::string_view path) {
  if (!home.empty() && path.starts_with(home)) return "user";
  const auto& paths = foundation::orupath::getPaths();
  if (!paths.OruHome.empty() && path.starts_with(paths.OruHome)) return "user";
  if ((!paths.PromptsDir.empty() && path.find(paths.PromptsDir) != std::string_view::npos) ||
      path.find(".oru") != std::string_view::npos) {
    return "user";
  }
  return "project";
}

std::optional<piwire::Response> Server::HandleGetCommands(const base::Context&,
                                                          const Command& cmd) {
  std::vector<piwire::SlashCommand> commands;
  const std::string home = app_.OruHome();
  for (const auto& t : app_.PromptTemplates()) {
    commands.push_back({.name = t.name,
                        .description = t.description,
                        .source = "prompt",
                        .source_info = {.path = t.path,
                                        .source = "prompt-template",
                                        .scope = SourceScopeForPath(home, t.path),
                                        .origin = "top-level"}});
  }
  for (const auto& s : app_.SkillSummaries()) {
    commands.push_back(
        {.name = "skill:" + s.name,
         .description = s.description,
         .source = "skill",
         .source_info = {.path = s.location,
                         .source = "skill",
                         .scope = s.scope.String() == "workspace" ? "project" : "user",
                         .origin = "top-level"}});
  }
  piwire::Object list = piwire::Object::array();
  for (const auto& c : commands) {
    piwire::Object j;
    to_json(j, c);
    list.push_back(std::move(j));
  }
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"commands", list}});
}

}  // namespace oru::wire::rpc
