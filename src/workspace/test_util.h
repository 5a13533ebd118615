// Helpers for this package's tests: an isolated home, a real database with the workspace
// repository, and a service whose callbacks record what they were given.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "platform/security/policy.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/workspace_repository.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"
#include "workspace/service.h"

namespace oru::workspace::testing {

namespace fs = std::filesystem;

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sessions rows by id, for the session store port.
class FakeSessions : public SessionReader {
 public:
  base::Result<standard::RuntimeProjection> RuntimeProjection(
      const standard::SessionID& id) override {
    auto it = projections.find(id.String());
    if (it == projections.end()) return base::Error::New("session: not found");
    return it->second;
  }
  std::map<std::string, standard::RuntimeProjection> projections;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::database::Database::Open("", (env_.OruHome() / "oru.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto migrated = store::database::Migrate(*db_);
    ASSERT_TRUE(migrated) << migrated.error().Message();
    repo_ = std::make_unique<store::database::WorkspaceRepository>(*db_);
    ASSERT_TRUE(repo_->EnsureDefaultWorkspace(Bg()));
    cfg_ = config::DefaultAppConfig();
    global_.policy_revision = 4242;
    global_.approval_policy = standard::ApprovalPolicy("global");
    launch_ = Project("launch");
  }

  // A folder for projects, outside the home folder; created.
  std::string Project(const std::string& rel) {
    fs::path p = projects_.Path() / rel;
    fs::create_directories(p);
    return p.string();
  }

  Service& Svc() {
    if (!svc_) {
      Deps deps;
      deps.Workspaces = [this]() -> store::database::WorkspaceRepository* {
        return registry_open_ ? repo_.get() : nullptr;
      };
      deps.Sessions = sessions_;
      deps.Config = [this] { return cfg_; };
      deps.OruHome = env_.OruHome().string();
      deps.WorkspaceDir = launch_;
      if (with_policy_store_) deps.SecurityPolicy = security::NewPolicyStore(global_);
      deps.UserMaximumPolicy = [this] { return maximum_; };
      deps.PrivateTemp = (projects_.Path() / "private-tmp").string();
      deps.AddHotReloadWorkspace = [this](const std::string& p) { hot_reload_.push_back(p); };
      deps.CloseCodeGraph = [this](int64_t id) { closed_graphs_.push_back(id); };
      deps.RemoveCodeGraphDatabase = [this](const std::string& d) {
        removed_graph_dbs_.push_back(d);
      };
      deps.CloseMCPWorkspace = [this](const std::string& d) { closed_mcp_.push_back(d); };
      auto svc = NewService(std::move(deps));
      EXPECT_TRUE(svc) << svc.error().Message();
      svc_ = std::move(*svc);
    }
    return *svc_;
  }

  // Registers the folder through the repository directly, as start-up does (no settings file).
  standard::Workspace Register(const std::string& dir) {
    auto ws = repo_->EnsureWorkspace(Bg(), dir);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? ws->first : standard::Workspace{};
  }

  void AddSession(const std::string& id, int64_t workspace_id) {
    auto r = db_->Exec(Bg(), "INSERT INTO sessions (id, workspace_id, updated_at) VALUES (?, ?, ?)",
                       {id, workspace_id, store::database::nowUTC()});
    ASSERT_TRUE(r) << r.error().Message();
  }

  fs::path SettingsFile(int64_t id) const {
    return env_.OruHome() / "workspaces" / std::to_string(id) / "config.yaml";
  }

  testkit::EnvGuard env_;
  testkit::TempDir projects_{"oru-projects-"};
  std::unique_ptr<store::database::Database> db_;
  std::unique_ptr<store::database::WorkspaceRepository> repo_;
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  config::AppConfig cfg_;
  standard::ExecutionPolicySnapshot global_;
  standard::ExecutionPolicySnapshot maximum_;
  std::string launch_;
  bool registry_open_ = true;
  bool with_policy_store_ = true;
  std::vector<std::string> hot_reload_;
  std::vector<int64_t> closed_graphs_;
  std::vector<std::string> removed_graph_dbs_;
  std::vector<std::string> closed_mcp_;
  std::unique_ptr<Service> svc_;
};

}  // namespace oru::workspace::testing
