// The capability manager: before every model cycle it freezes what the model may use (the
// resolved model, the tools offered, the skills visible, the deferred tools and the revisions
// of every source) into a CycleSnapshot. It owns none of these; it reads them through the ports
// below, and reuses the last assembled tool and skill lists while no input revision changed.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/model.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"

namespace oru::model::capability {

namespace standard = foundation::standard;

struct ResolvedModel {
  standard::ModelRef ref;
  standard::ProtocolID protocol_id;
  standard::Model model;
  uint64_t capability_revision = 0;
  bool fallback = false;  // the model was not catalogued; a conservative default stands in
};

// Ports, implemented by the runtime ports' model adapter, the tool registry, the MCP catalog,
// the skill manager and the deferred-tool store.
class ModelPort {
 public:
  virtual ~ModelPort() = default;
  virtual base::Result<ResolvedModel> Resolve(const base::Context& ctx,
                                              const standard::ModelRef& ref) = 0;
};

class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  virtual std::vector<standard::ToolDefinition> Definitions() = 0;
  virtual uint64_t Revision() = 0;
};

class MCPCatalog {
 public:
  virtual ~MCPCatalog() = default;
  virtual std::vector<standard::ToolDefinition> Definitions() = 0;
  virtual uint64_t Revision() = 0;
};

class SkillCatalog {
 public:
  virtual ~SkillCatalog() = default;
  virtual uint64_t Revision() = 0;
  virtual std::vector<standard::SkillSummary> Summaries() = 0;
};

class ConfigView {
 public:
  virtual ~ConfigView() = default;
  virtual standard::ModelRef EffectiveModel() = 0;
  virtual uint64_t Revision() = 0;
};

class DeferredToolProvider {
 public:
  virtual ~DeferredToolProvider() = default;
  virtual bool Enabled(const standard::Model& model) = 0;
  virtual std::vector<standard::ToolDefinition> DeferredDefinitions() = 0;
  // In activation order.
  virtual std::vector<standard::ToolDefinition> Activated(const standard::SessionID& session) = 0;
};

// Optional abilities of a tool or skill catalog, preferred when the concrete catalog has them.
class modelAwareToolCatalog {
 public:
  virtual ~modelAwareToolCatalog() = default;
  virtual std::vector<standard::ToolDefinition> DefinitionsForModel(
      const standard::Model& model) = 0;
};

class deferredModelToolCatalog {
 public:
  virtual ~deferredModelToolCatalog() = default;
  // The tools held back for deferred loading, for that model.
  virtual std::vector<standard::ToolDefinition> DeferredDefinitionsForModel(
      const standard::Model& model) = 0;
};

class skillRevisionCatalog {
 public:
  virtual ~skillRevisionCatalog() = default;
  virtual std::vector<standard::SkillSummary> SummariesAt(uint64_t revision) = 0;
};

struct SnapshotInput {
  standard::TurnSnapshot turn;
  standard::CycleID cycle_id;
  standard::ModelRef requested_model;
  std::vector<standard::SkillID> activated_skill_ids;
};

struct capabilitySnapshotCacheKey {
  std::string model;
  bool tools_enabled = false;
  uint64_t model_revision = 0;
  uint64_t tool_revision = 0;
  uint64_t mcp_revision = 0;
  uint64_t skill_revision = 0;
  uint64_t config_revision = 0;
  std::string activated_skill_ids;  // each id followed by a NUL byte
  std::string activated_tools;      // each name followed by a NUL byte
  bool deferred_tools = false;

  bool operator==(const capabilitySnapshotCacheKey&) const = default;
};

class Manager {
 public:
  // Installs or replaces the deferred-tool provider; the cached lists are dropped.
  void SetDeferredTools(std::shared_ptr<DeferredToolProvider> provider);
  base::Result<standard::CycleSnapshot> CreateCycleSnapshot(const base::Context& ctx,
                                                            const SnapshotInput& input);
  uint64_t SkillRevision() const;
  base::Result<standard::CapabilitySummary> Summary(const base::Context& ctx) const;
  // How often the tool and skill lists were assembled (diagnostics).
  uint64_t CatalogBuilds() const;

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<ModelPort>,
                                             std::shared_ptr<ToolCatalog>,
                                             std::shared_ptr<MCPCatalog>,
                                             std::shared_ptr<SkillCatalog>,
                                             std::shared_ptr<ConfigView>);
  Manager() = default;

  struct Catalogs {
    std::vector<standard::ToolDefinition> tools;
    std::vector<standard::SkillSummary> skills;
  };
  base::Result<Catalogs> buildEffectiveCatalogs(
      const standard::Model& model, uint64_t skill_revision,
      const std::vector<standard::SkillID>& activated_skill_ids,
      const std::vector<standard::ToolDefinition>& activated_tools, bool deferred) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<ModelPort> model_port_;
  std::shared_ptr<ToolCatalog> tool_catalog_;
  std::shared_ptr<MCPCatalog> mcp_catalog_;
  std::shared_ptr<SkillCatalog> skill_catalog_;
  std::shared_ptr<ConfigView> config_;
  std::shared_ptr<DeferredToolProvider> deferred_;
  bool cache_valid_ = false;
  capabilitySnapshotCacheKey cache_key_;
  Catalogs cache_;
  uint64_t catalog_builds_ = 0;
};

// Any port may be absent. The composition root passes the model adapter as both the model port
// and the configuration view.
std::shared_ptr<Manager> NewManager(std::shared_ptr<ModelPort> model_port,
                                    std::shared_ptr<ToolCatalog> tool_catalog,
                                    std::shared_ptr<MCPCatalog> mcp_catalog,
                                    std::shared_ptr<SkillCatalog> skill_catalog,
                                    std::shared_ptr<ConfigView> config);

}  // namespace oru::model::capability
