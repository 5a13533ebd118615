// Accessors through which the user interfaces read and change the application's live state.
#include <algorithm>
#include <array>

#include "app/app.h"

namespace oru::app {

namespace {

// What the workspace service reads of sessions: their projections, through shared read handles.
class sessionReader : public workspace::SessionReader {
 public:
  explicit sessionReader(std::shared_ptr<store::session::Manager> sessions)
      : sessions_(std::move(sessions)) {}
  // Opens a read handle for each request; a missing store and a failed open are both returned as
  // errors.
  base::Result<st::RuntimeProjection> RuntimeProjection(const st::SessionID& id) override {
    if (!sessions_) return base::Error::New("session store is not open");
    auto handle = ORU_TRY(sessions_->OpenSessionRead(id));
    return handle->RuntimeProjection();
  }

 private:
  std::shared_ptr<store::session::Manager> sessions_;
};

}  // namespace

std::pair<config::AppConfig, uint64_t> App::ConfigStateSnapshot() const {
  // Both values are copied under one lock, so UpdateConfig cannot slip in between them.
  std::shared_lock lk(configMu_);
  return {Config, configRevision_};
}

// The callback runs under the exclusive lock, so it must not call anything that takes configMu_,
// such as ConfigStateSnapshot. The revision is recomputed before the lock is released.
void App::UpdateConfig(const std::function<void(config::AppConfig&)>& change) {
  std::unique_lock lk(configMu_);
  change(Config);
  configRevision_ = config::CalculateRevision(Config);
}

bool App::ProviderCredentialFree(std::string_view provider_id) {
  static constexpr std::array<std::string_view, 5> kLocal = {"vllm", "ollama", "lmstudio",
                                                             "llama-cpp", "custom"};
  // The match is exact and case-sensitive: "ollama" is found, "Ollama" is not.
  return std::find(kLocal.begin(), kLocal.end(), provider_id) != kLocal.end();
}

workspace::Service* App::WorkspaceService() {
  // Built on first use and at most once. Sessions, OruHome, WorkspaceDir, SecurityPolicy and
  // PrivateTemp are copied at that moment and must be set by then, whereas the lambdas read the
  // App's current state when called.
  std::call_once(workspaceOnce_, [this] {
    workspace::Deps deps;
    deps.Workspaces = [this] { return Workspaces.get(); };
    deps.Sessions = std::make_shared<sessionReader>(Sessions);
    deps.Config = [this] { return ConfigSnapshot(); };
    deps.OruHome = OruHome;
    deps.WorkspaceDir = WorkspaceDir;
    deps.SecurityPolicy = SecurityPolicy;
    deps.UserMaximumPolicy = [this] {
      std::shared_lock lk(configMu_);  // a configuration reload replaces it
      return UserMaximumPolicy;
    };
    deps.PrivateTemp = PrivateTemp;
    deps.AddHotReloadWorkspace = [this](const std::string& path) {
      if (HotReload) HotReload->AddWorkspaceConfig(path);
    };
    // No code graph is built in this program yet: nothing to close or remove.
    deps.CloseCodeGraph = [](int64_t) {};
    deps.RemoveCodeGraphDatabase = [](const std::string&) {};
    deps.Notify = [this](const std::string& text) { (void)OfferNotice(text); };
    auto made = workspace::NewService(std::move(deps));
    // A failure is logged and not retried, since call_once counts as done. Later calls keep
    // returning null, which is why callers test the pointer.
    if (made)
      workspaceService_ = std::move(*made);
    else
      Logger.Warn("workspace service unavailable",
                  foundation::log::String("error", made.error().Message()));
  });
  return workspaceService_.get();
}

base::Result<void> App::BindLaunchWorkspace(const st::SessionID& session) {
  auto* service = WorkspaceService();
  // Without a workspace service there is nothing to bind, and this counts as success.
  if (!service) return base::Ok();
  return service->BindLaunchWorkspace(base::Context::Background(), session.String());
}

base::Result<void> App::CheckSessionWorkspace(const st::SessionID& session) {
  auto* service = WorkspaceService();
  // A session likewise passes the check when no service exists to judge it.
  if (!service) return base::Ok();
  return service->CheckSessionWorkspace(base::Context::Background(), session.String());
}

}  // namespace oru::app
