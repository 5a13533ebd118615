// Small adapters that bind the runtime's and the tools' ports to the services that implement
// them.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/runtime/ports.h"
#include "agent/runtime/toolrunner.h"
#include "model/registry/providers/registry.h"
#include "platform/sandbox/exec_policy.h"
#include "tools/code/runcode/runcode.h"
#include "tools/context.h"
#include "tools/sessiontools/sessiontools.h"
#include "tools/spill.h"

namespace oru::app {

namespace rt = agent::runtime;
namespace sd = foundation::standard;

// The provider registry as the runtime's provider lookup.
class providerLookup : public rt::ProviderRegistry {
 public:
  explicit providerLookup(std::shared_ptr<model::registry::providers::Registry> reg)
      : reg_(std::move(reg)) {}
  std::shared_ptr<sd::Provider> Get(const sd::ProviderID& id) override {
    return reg_->Get(id.String());
  }

 private:
  std::shared_ptr<model::registry::providers::Registry> reg_;
};

// The per-session tool registry as the runtime's session tools.
class sessionToolsPort : public rt::SessionTools {
 public:
  explicit sessionToolsPort(std::shared_ptr<tools::sessiontools::Registry> reg)
      : reg_(std::move(reg)) {}
  std::vector<sd::ToolDefinition> Definitions(const sd::SessionID& session) override {
    return reg_->Definitions(session);
  }

 private:
  std::shared_ptr<tools::sessiontools::Registry> reg_;
};

// The command sandbox's policy evaluation as the tool runner's.
class execPolicyPort : public rt::ExecPolicy {
 public:
  explicit execPolicyPort(platform::sandbox::ExecPolicy policy) : policy_(std::move(policy)) {}
  rt::PreflightDecision Evaluate(const sd::RiskLevel& risk, const sd::ToolEffectClass& effect,
                                 const rt::RequestedPermissions& requested,
                                 const sd::ExecutionPolicySnapshot& policy) const override;
  rt::RequestedPermissions ShellRequestedPermissions(std::string_view command) const override;

 private:
  platform::sandbox::ExecPolicy policy_;
};

// The tool framework's spiller as the tool runner's.
class spillerPort : public rt::Spiller {
 public:
  explicit spillerPort(std::shared_ptr<tools::Spiller> spiller) : spiller_(std::move(spiller)) {}
  rt::SpillResult Spill(const base::Context& ctx, const sd::SessionID& session,
                        std::string_view data, int64_t inlineLimit, int64_t previewSide,
                        const std::string& name, const std::string& mediaType, bool force,
                        const std::string& pagingHint) override;

 private:
  std::shared_ptr<tools::Spiller> spiller_;
};

// The security package's path checks as the tools' path access.
class securityPathAccess : public tools::PathAccess {
 public:
  base::Result<void> CanRead(std::string_view path, const sd::PermissionProfile& profile,
                             const sd::TemporaryPermissionGrant& grant) override;
  base::Result<void> CanWrite(std::string_view path, const sd::PermissionProfile& profile,
                              const sd::TemporaryPermissionGrant& grant) override;
};

// The ask-the-user ports as the runtime's ask channel.
class askPort : public rt::Asker {
 public:
  explicit askPort(std::shared_ptr<tools::Asker> ask) : ask_(std::move(ask)) {}
  const std::shared_ptr<tools::Asker>& Ports() const { return ask_; }

 private:
  std::shared_ptr<tools::Asker> ask_;
};

// run_code's nested calls go through the tool runner of the session that runs the script. The
// caller is process-wide and built before the runtime, which is bound once it exists.
class nestedCallPort : public tools::code::runcode::NestedCallAuthorizer {
 public:
  void Bind(std::weak_ptr<rt::Runtime> runtime) { runtime_.store(std::move(runtime)); }
  base::Result<sd::ToolResult> Run(const base::Context& ctx, sd::Tool& tool,
                                   const sd::ToolDefinition& def,
                                   const sd::ToolRequest& request) override;

 private:
  std::atomic<std::weak_ptr<rt::Runtime>> runtime_;
};

}  // namespace oru::app
