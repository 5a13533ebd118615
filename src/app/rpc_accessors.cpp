#include "app/rpc_accessors.h"

#include "agent/context/estimator.h"

namespace oru::app {

namespace {

namespace rpc = wire::rpc;
namespace jsonmode = ui::jsonmode;

// An open session handle as the RPC session view reads and changes it.
class handleSource : public rpc::SessionSource {
 public:
  explicit handleSource(store::session::HandlePtr handle) : handle_(std::move(handle)) {}
  base::Result<void> VisitEventsAfter(
      const base::Context& ctx, uint64_t seq,
      const std::function<base::Result<void>(const st::EventEnvelope&)>& visit) override {
    return handle_->VisitEventsAfter(ctx, seq, visit);
  }
  st::SessionState State() override { return handle_->State(); }
  st::BranchRef ActiveBranch() override { return handle_->ActiveBranch(); }
  base::Result<st::EventEnvelope> AppendCommittedEvent(const base::Context& ctx,
                                                       st::EventEnvelope event) override {
    return handle_->AppendCommittedEvent(ctx, std::move(event));
  }
  st::RuntimeProjection RuntimeProjection() override { return handle_->RuntimeProjection(); }
  base::Result<void> Rename(const base::Context& ctx, std::string_view name) override {
    return handle_->Rename(ctx, name);
  }

 private:
  store::session::HandlePtr handle_;
};

rpc::OpenedSession opened(store::session::HandlePtr handle) {
  rpc::OpenedSession s{.id = handle->ID(), .source = std::make_shared<handleSource>(handle)};
  s.last_seq = [handle] { return handle->State().last_seq; };
  return s;
}

base::Error noStore() { return base::Error::New("session store is not open"); }

class rpcApp : public rpc::App {
 public:
  explicit rpcApp(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

  base::Result<rpc::OpenedSession> CreateSession(const base::Context& ctx, const std::string& title,
                                                 const std::string& parent) override {
    if (!app_->Sessions) return noStore();
    auto handle = parent.empty()
                      ? app_->Sessions->CreateSession(ctx, title)
                      : app_->Sessions->CreateSessionWithParent(ctx, title, st::SessionID(parent));
    if (!handle) return handle.error();
    return opened(*handle);
  }
  base::Result<rpc::OpenedSession> OpenSession(const base::Context& ctx,
                                               const st::SessionID& id) override {
    if (!app_->Sessions) return noStore();
    return opened(ORU_TRY(app_->Sessions->OpenSessionContext(ctx, id)));
  }
  base::Result<rpc::OpenedSession> CloneSession(const base::Context& ctx, const st::SessionID& id,
                                                const st::NodeID& through) override {
    if (!app_->Sessions) return noStore();
    return opened(ORU_TRY(app_->Sessions->CloneSession(ctx, id, through, "")));
  }
  base::Result<void> BindLaunchWorkspace(const st::SessionID& session) override {
    return app_->BindLaunchWorkspace(session);
  }
  st::CommandService& Commands() override { return app_->Runtime->Commands(); }
  st::QueryService& Queries() override { return app_->Runtime->Queries(); }
  st::EventSubscriber& Events() override { return app_->Runtime->Events(); }
  st::SandboxManager* Sandbox() override { return app_->SandboxManager.get(); }
  std::string WorkingDirectory() override {
    return app_->Runtime->ConfigSnapshot().working_directory;
  }
  base::Duration BashTimeout() override {
    return app_->Runtime->ConfigSnapshot().bash_tool_timeout;
  }
  st::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string& dir) override {
    if (auto* service = app_->WorkspaceService()) return service->WorkspacePolicyForPath(dir);
    return app_->UserMaximumPolicy;
  }
  RuntimeSettings Settings() override {
    auto c = app_->Runtime->ConfigSnapshot();
    return {.reasoning_effort = c.reasoning_effort.String(),
            .steering_mode = c.steering_mode,
            .follow_up_mode = c.follow_up_mode};
  }
  std::vector<st::Model> AvailableModels() override {
    if (!app_->ModelCatalog) return {};
    std::vector<st::Model> out;
    for (auto& model : app_->ModelCatalog->List()) {
      // Selectable are the models of the providers this run can reach.
      if (app_->Providers && app_->Providers->Get(model.ref.provider_id.String())) {
        out.push_back(std::move(model));
      }
    }
    return out;
  }
  std::optional<st::Model> FindModel(const std::string& provider,
                                     const std::string& model) override {
    if (!app_->ModelCatalog) return std::nullopt;
    auto [found, ok] = app_->ModelCatalog->Get(provider, model);
    if (!ok) return std::nullopt;
    return found;
  }
  std::string ModelEndpoint(const std::string& provider, const std::string&) override {
    auto config = app_->ConfigSnapshot();
    if (auto it = config.providers.find(st::ProviderID(provider));
        it != config.providers.end() && !it->second.base_url.empty()) {
      return it->second.base_url;
    }
    if (app_->Providers) {
      if (auto spec = app_->Providers->GetSpec(provider)) return spec->default_base_url;
    }
    return "";
  }
  // No prompt templates or skills are built into this program yet.
  std::vector<PromptTemplate> PromptTemplates() override { return {}; }
  std::vector<st::SkillSummary> SkillSummaries() override { return {}; }
  std::string OruHome() override { return app_->OruHome; }
  std::vector<std::string> ScopedModels() override {
    return app_->ConfigSnapshot().tui.scoped_models.value_or(std::vector<std::string>{});
  }
  base::Result<std::string> ExportSessionHTML(const st::SessionID&, const std::string&) override {
    return base::Error::New("export html: the session page exporter is not available");
  }
  int64_t EstimateContents(const std::vector<st::Content>& content) override {
    return agent::context::EstimateInlineContents(content);
  }
  // The context adapter has no automatic-compaction switch yet.
  bool AutoCompact() override { return false; }
  void SetAutoCompact(bool) override {}
  base::Result<void> ApplySettingsInMemory(const rpc::SettingsPatch& patch) override {
    app_->UpdateConfig([&](config::AppConfig& c) {
      if (patch.thinking_level)
        c.runtime.reasoning_effort = st::ReasoningEffort(*patch.thinking_level);
      if (patch.steering_mode) c.runtime.steering_mode = *patch.steering_mode;
      if (patch.follow_up_mode) c.runtime.follow_up_mode = *patch.follow_up_mode;
    });
    app_->Runtime->UpdateConfig([&](agent::runtime::RuntimeConfig& r) {
      if (patch.thinking_level) r.reasoning_effort = st::ReasoningEffort(*patch.thinking_level);
      if (patch.provider_retry_enabled) {
        if (!*patch.provider_retry_enabled) {
          r.provider_retry_max_attempts = 0;
        } else if (r.provider_retry_max_attempts < 1) {
          r.provider_retry_max_attempts = 3;
        }
      }
      if (patch.steering_mode) r.steering_mode = *patch.steering_mode;
      if (patch.follow_up_mode) r.follow_up_mode = *patch.follow_up_mode;
    });
    return base::Ok();
  }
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

std::unique_ptr<wire::rpc::App> NewRPCApp(std::shared_ptr<App> app) {
  return std::make_unique<rpcApp>(std::move(app));
}

std::unique_ptr<ui::jsonmode::App> NewJSONApp(std::shared_ptr<App> app) {
  return std::make_unique<jsonApp>(std::move(app));
}

}  // namespace oru::app
