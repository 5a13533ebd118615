// The workspace service of the App: built on first use, its dependencies read from the App at
// each call.
#include "app/app.h"

namespace oru::app {

namespace {

// Worktree lookups read a session's projection through the store's shared read handles.
class sessionReader : public workspace::SessionReader {
 public:
  explicit sessionReader(std::shared_ptr<store::session::Manager> sessions)
      : sessions_(std::move(sessions)) {}
  base::Result<st::RuntimeProjection> RuntimeProjection(const st::SessionID& id) override {
    auto handle = ORU_TRY(sessions_->OpenSessionRead(id));
    return handle->RuntimeProjection();
  }

 private:
  std::shared_ptr<store::session::Manager> sessions_;
};

}  // namespace

workspace::Service& App::WorkspaceService() {
  std::call_once(workspaceInit_, [this] {
    workspace::Deps d;
    d.Workspaces = [this] { return Workspaces.get(); };
    if (Sessions) d.Sessions = std::make_shared<sessionReader>(Sessions);
    d.Config = [this] { return ConfigSnapshot(); };
    d.OruHome = OruHome;
    d.WorkspaceDir = WorkspaceDir;
    d.SecurityPolicy = SecurityPolicy;
    d.UserMaximumPolicy = [this] { return UserMaximumPolicy; };
    d.PrivateTemp = PrivateTemp;
    // No code graphs exist yet: nothing to close or remove for a workspace.
    d.CloseCodeGraph = [](int64_t) {};
    d.RemoveCodeGraphDatabase = [](const std::string&) {};
    d.Notify = [this](const std::string& text) { OfferNotice(text); };
    WorkspaceSvc = ORU_MUST(workspace::NewService(std::move(d)));
  });
  return *WorkspaceSvc;
}

}  // namespace oru::app
