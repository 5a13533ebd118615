/*
 * Adapts the App to the interfaces that the RPC and JSON front ends expect. Each adapter shares
 * ownership of the App and forwards to its session manager, runtime, configuration and model
 * administration. Sessions opened over RPC are wrapped so that each read or change fetches the
 * session's current handle first. Creating, opening or cloning a session reports an error when
 * there is no session store.
 */
#include "app/rpc_accessors.h"

#include <filesystem>

#include "agent/context/estimator.h"
#include "base/ascii.h"
#include "foundation/standard/structured_error.h"
#include "ui/controlplane/facade.h"
#include "app/settings.h"

namespace oru::app {

namespace {

namespace fs = std::filesystem;
namespace rpc = wire::rpc;
namespace jsonmode = ui::jsonmode;

// The writer handle of a session as the manager holds it now. The runtime reopens the writer
// before each turn (to see other processes' writes), so a handle kept from an earlier open would
// stop seeing the session's new events.
class currentHandle {
 public:
  // Members are initialised in declaration order, so id_ is read from the handle before opened_
  // takes it over. Declaring opened_ ahead of id_ would read from a moved-from handle.
  currentHandle(std::shared_ptr<store::session::Manager> sessions, store::session::HandlePtr opened)
      : sessions_(std::move(sessions)), id_(opened->ID()), opened_(std::move(opened)) {}
  // Uses a background context, so the lookup is not tied to the request that opened the session.
  // If it fails, the handle from the first open is used instead.
  store::session::HandlePtr Get() const {
    auto handle = sessions_->OpenSessionContext(base::Context::Background(), id_);
    return handle ? *handle : opened_;
  }
  const st::SessionID& ID() const { return id_; }

 private:
  std::shared_ptr<store::session::Manager> sessions_;
  st::SessionID id_;
  store::session::HandlePtr opened_;
};

// A session as the RPC session view reads and changes it.
class handleSource : public rpc::SessionSource {
 public:
  explicit handleSource(currentHandle handle) : handle_(std::move(handle)) {}
  base::Result<void> VisitEventsAfter(
      const base::Context& ctx, uint64_t seq,
      const std::function<base::Result<void>(const st::EventEnvelope&)>& visit) override {
    // The handle is fetched again for each call and not stored, so two successive calls may work
    // on different handles of the same session.
    return handle_.Get()->VisitEventsAfter(ctx, seq, visit);
  }
  st::SessionState State() override { return handle_.Get()->State(); }
  st::BranchRef ActiveBranch() override { return handle_.Get()->ActiveBranch(); }
  base::Result<st::EventEnvelope> AppendCommittedEvent(const base::Context& ctx,
                                                       st::EventEnvelope event) override {
    return handle_.Get()->AppendCommittedEvent(ctx, std::move(event));
  }
  st::RuntimeProjection RuntimeProjection() override { return handle_.Get()->RuntimeProjection(); }
  base::Result<void> Rename(const base::Context& ctx, std::string_view name) override {
    return handle_.Get()->Rename(ctx, name);
  }

 private:
  currentHandle handle_;
};

rpc::OpenedSession opened(const App& app, store::session::HandlePtr handle) {
  currentHandle current(app.Sessions, std::move(handle));
  rpc::OpenedSession s{.id = current.ID(), .source = std::make_shared<handleSource>(current)};
  // Evaluated when called, so it gives the latest sequence number and not the one at opening. The
  // lambda and the source each hold their own copy of the current-handle wrapper, which keeps the
  // session manager alive.
  s.last_seq = [current] { return current.Get()->State().last_seq; };
  return s;
}

base::Error noStore() { return base::Error::New("session store is not open"); }

class rpcApp : public rpc::App {
 public:
  explicit rpcApp(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

  base::Result<rpc::OpenedSession> CreateSession(const base::Context& ctx, const std::string& title,
                                                 const std::string& parent) override {
    if (!app_->Sessions) return noStore();
    // An empty parent means a session of its own; otherwise the new session is linked to the given
    // parent.
    auto handle = parent.empty()
                      ? app_->Sessions->CreateSession(ctx, title)
                      : app_->Sessions->CreateSessionWithParent(ctx, title, st::SessionID(parent));
    if (!handle) return handle.error();
    return opened(*app_, *handle);
  }
  base::Result<rpc::OpenedSession> OpenSession(const base::Context& ctx,
                                               const st::SessionID& id) override {
    if (!app_->Sessions) return noStore();
    return opened(*app_, ORU_TRY(app_->Sessions->OpenSessionContext(ctx, id)));
  }
  base::Result<rpc::OpenedSession> CloneSession(const base::Context& ctx, const st::SessionID& id,
                                                const st::NodeID& through) override {
    if (!app_->Sessions) return noStore();
    return opened(*app_, ORU_TRY(app_->Sessions->CloneSession(ctx, id, through, "")));
  }
  base::Result<void> BindLaunchWorkspace(const st::SessionID& session) override {
    return app_->BindLaunchWorkspace(session);
  }
  // The runtime must be set before this and the other runtime-backed accessors are used, because
  // they dereference it directly.
  st::CommandService& Commands() override { return app_->Runtime->Commands(); }
  st::QueryService& Queries() override { return app_->Runtime->Queries(); }
  st::EventSubscriber& Events() override { return app_->Runtime->Events(); }
  // A borrowed pointer: the App keeps ownership, and the result is null when it has no sandbox
  // manager.
  st::SandboxManager* Sandbox() override { return app_->SandboxManager.get(); }
  std::string WorkingDirectory() override {
    return app_->Runtime->ConfigSnapshot().working_directory;
  }
  base::Duration BashTimeout() override {
    return app_->Runtime->ConfigSnapshot().bash_tool_timeout;
  }
  st::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string& dir) override {
    // Without a workspace service there is no policy for a single path, so the user's maximum
    // policy applies to every directory.
    if (auto* service = app_->WorkspaceService()) return service->WorkspacePolicyForPath(dir);
    return app_->UserMaximumPolicy;
  }
  RuntimeSettings Settings() override {
    // Taking one snapshot makes the three settings belong to the same configuration, even if it
    // changes meanwhile.
    auto c = app_->Runtime->ConfigSnapshot();
    return {.reasoning_effort = c.reasoning_effort.String(),
            .steering_mode = c.steering_mode,
            .follow_up_mode = c.follow_up_mode};
  }
  // Model questions go to model administration, which knows the catalogue and the providers.
  // A client selects and cycles among these: only the configured providers' models answer.
  std::vector<st::Model> AvailableModels() override {
    std::vector<st::Model> models;
    if (!app_->ModelAdmin) return models;
    for (auto& m : app_->ModelAdmin->AvailableModels()) {
      // Refers to a string inside m, so it must not be used once m has been moved into the result.
      const std::string& provider = m.ref.provider_id.String();
      // Models under "custom" are listed without the configured check.
      if (provider == "custom" || app_->IsProviderConfigured(provider)) {
        models.push_back(std::move(m));
      }
    }
    return models;
  }
  std::optional<st::Model> FindModel(const std::string& provider,
                                     const std::string& model) override {
    if (!app_->ModelAdmin) return std::nullopt;
    return app_->ModelAdmin->FindModel(provider, model);
  }
  std::string ModelEndpoint(const std::string& provider, const std::string& model) override {
    return app_->ModelAdmin ? app_->ModelAdmin->ModelEndpoint(provider, model) : "";
  }
  // No prompt templates or skills are built into this program yet.
  std::vector<PromptTemplate> PromptTemplates() override { return {}; }
  std::vector<st::SkillSummary> SkillSummaries() override { return {}; }
  std::string OruHome() override { return app_->OruHome; }
  std::vector<std::string> ScopedModels() override {
    // An unset list and an empty one look the same to the client.
    return app_->ConfigSnapshot().tui.scoped_models.value_or(std::vector<std::string>{});
  }
  // Returns the path actually written, which can differ from the one requested. With workspace /w
  // and session s1, an empty output becomes /w/oru-session-s1.html, and "out/../a.JSONL" becomes
  // /w/a.html.
  base::Result<std::string> ExportSessionHTML(const st::SessionID& id,
                                              const std::string& output) override {
    if (!app_->Sessions) return base::Error::New(std::string(st::kCodeInvalidContract));
    auto handle = ORU_TRY(app_->Sessions->OpenSessionRead(id));
    std::string path = output.empty() ? "oru-session-" + id.String() + ".html" : output;
    // Relative paths are resolved against the workspace, not the process's current directory.
    if (!fs::path(path).is_absolute()) path = (fs::path(app_->WorkspaceDir) / path).string();
    path = fs::path(path).lexically_normal().string();
    // The page is HTML, so a .jsonl name in any letter case has its extension swapped. Other
    // extensions are kept as given.
    if (base::ascii::EqualFold(fs::path(path).extension().string(), ".jsonl")) {
      path = fs::path(path).replace_extension(".html").string();
    }
    ORU_TRY(ui::controlplane::WriteSessionPage(*handle, path));
    return path;
  }
  int64_t EstimateContents(const std::vector<st::Content>& content) override {
    return agent::context::EstimateInlineContents(content);
  }
  bool AutoCompact() override { return app_->ConfigSnapshot().context.auto_compact; }
  void SetAutoCompact(bool enabled) override {
    // Only this one field is set in the patch, and the change is applied in memory.
    SettingsPatch p;
    p.AutoCompact = enabled;
    app_->ApplySettingsInMemory(std::move(p));
  }
  base::Result<void> ApplySettingsInMemory(const rpc::SettingsPatch& patch) override {
    // Translates the RPC patch into the App's own type of the same name. The thinking level needs
    // converting, so it is set only when present; the other fields are copied directly, and an
    // absent one stays absent.
    SettingsPatch p;
    if (patch.thinking_level) p.ThinkingLevel = st::ReasoningEffort(*patch.thinking_level);
    p.ProviderRetryEnabled = patch.provider_retry_enabled;
    p.SteeringMode = patch.steering_mode;
    p.FollowUpMode = patch.follow_up_mode;
    app_->ApplySettingsInMemory(std::move(p));
    return base::Ok();
  }
  // The interface returns nothing, so the result of closing is deliberately dropped.
  void Close() override { (void)app_->Close(); }

 private:
  std::shared_ptr<app::App> app_;
};

class jsonApp : public jsonmode::App {
 public:
  explicit jsonApp(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

  base::Result<jsonmode::CreatedSession> CreateSession(const base::Context& ctx,
                                                       const std::string& title) override {
    if (!app_->Sessions) return noStore();
    store::session::HandlePtr handle = ORU_TRY(app_->Sessions->CreateSession(ctx, title));
    // The projection callback holds its own copy of the handle, so it can still be called after
    // this method returns.
    return jsonmode::CreatedSession{.id = handle->ID(),
                                    .created_at = handle->Session().created_at,
                                    .projection = [handle] { return handle->RuntimeProjection(); }};
  }
  base::Result<void> BindLaunchWorkspace(const st::SessionID& session) override {
    return app_->BindLaunchWorkspace(session);
  }
  std::string WorkingDirectory() override {
    return app_->Runtime->ConfigSnapshot().working_directory;
  }
  st::CommandService& Commands() override { return app_->Runtime->Commands(); }
  st::QueryService& Queries() override { return app_->Runtime->Queries(); }
  st::EventSubscriber& Events() override { return app_->Runtime->Events(); }

 private:
  std::shared_ptr<app::App> app_;
};

}  // namespace

// The adapter shares ownership, so the App lives at least as long as the returned object.
std::unique_ptr<wire::rpc::App> NewRPCApp(std::shared_ptr<App> app) {
  return std::make_unique<rpcApp>(std::move(app));
}

std::unique_ptr<ui::jsonmode::App> NewJSONApp(std::shared_ptr<App> app) {
  return std::make_unique<jsonApp>(std::move(app));
}

}  // namespace oru::app
