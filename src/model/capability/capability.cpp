#include "model/capability/capability.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "foundation/standard/structured_error.h"

namespace oru::model::capability {

namespace {

base::Error ContractError(std::string message) {
  return standard::NewStructuredError(standard::kErrorClassPermanent,
                                      std::string(standard::kCodeInvalidContract),
                                      std::move(message), standard::kRecoveryFail)
      .ToError();
}

template <typename T>
void SortByName(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
}

std::string ModelKey(const standard::ModelRef& ref) {
  if (ref.provider_id.Empty()) return ref.model_id.String();
  return ref.provider_id.String() + "/" + ref.model_id.String();
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<ModelPort> model_port,
                                    std::shared_ptr<ToolCatalog> tool_catalog,
                                    std::shared_ptr<MCPCatalog> mcp_catalog,
                                    std::shared_ptr<SkillCatalog> skill_catalog,
                                    std::shared_ptr<ConfigView> config) {
  std::shared_ptr<Manager> m(new Manager());
  m->model_port_ = std::move(model_port);
  m->tool_catalog_ = std::move(tool_catalog);
  m->mcp_catalog_ = std::move(mcp_catalog);
  m->skill_catalog_ = std::move(skill_catalog);
  m->config_ = std::move(config);
  return m;
}

void Manager::SetDeferredTools(std::shared_ptr<DeferredToolProvider> provider) {
  std::unique_lock lock(mu_);
  deferred_ = std::move(provider);
  cache_valid_ = false;
}

uint64_t Manager::SkillRevision() const { return skill_catalog_ ? skill_catalog_->Revision() : 0; }

uint64_t Manager::CatalogBuilds() const {
  std::shared_lock lock(mu_);
  return catalog_builds_;
}

base::Result<Manager::Catalogs> Manager::buildEffectiveCatalogs(
    const standard::Model& model, uint64_t skill_revision,
    const std::vector<standard::SkillID>& activated_skill_ids,
    const std::vector<standard::ToolDefinition>& activated_tools, bool deferred) const {
  std::vector<standard::ToolDefinition> native;
  if (tool_catalog_) {
    if (auto* aware = dynamic_cast<modelAwareToolCatalog*>(tool_catalog_.get())) {
      native = aware->DefinitionsForModel(model);
    } else {
      native = tool_catalog_->Definitions();
    }
  }
  std::vector<standard::ToolDefinition> mcp;
  if (mcp_catalog_) mcp = mcp_catalog_->Definitions();

  std::map<std::string, standard::ToolDefinition> index;
  for (auto& t : native) {
    if (index.contains(t.name)) return ContractError("duplicate native tool name: " + t.name);
    index.emplace(t.name, std::move(t));
  }
  if (!deferred) {
    if (auto* held = dynamic_cast<deferredModelToolCatalog*>(tool_catalog_.get())) {
      for (auto& t : held->DeferredDefinitionsForModel(model)) {
        if (index.contains(t.name)) return ContractError("duplicate native tool name: " + t.name);
        index.emplace(t.name, std::move(t));
      }
    }
  }
  std::set<std::string> mcp_names;
  for (auto& t : mcp) {
    mcp_names.insert(t.name);
    if (deferred && !t.always_load) continue;
    if (index.contains(t.name)) {
      return ContractError("mcp tool collides with existing tool name: " + t.name);
    }
    index.emplace(t.name, std::move(t));
  }

  const bool tools = model.capabilities.tools;
  Catalogs out;
  std::set<std::string> base_names;
  for (auto& [name, t] : index) {  // sorted by name
    base_names.insert(name);
    if (tools) out.tools.push_back(std::move(t));
  }
  std::set<std::string> taken;
  for (const auto& t : activated_tools) {
    if (base_names.contains(t.name)) {
      if (mcp_names.contains(t.name)) {
        return ContractError("mcp tool collides with existing tool name: " + t.name);
      }
      continue;
    }
    if (!taken.insert(t.name).second) continue;
    if (tools) out.tools.push_back(t);
  }
  if (!deferred) {
    std::erase_if(out.tools,
                  [](const standard::ToolDefinition& t) { return t.name == "ToolSearch"; });
  }

  if (skill_catalog_) {
    if (auto* at = dynamic_cast<skillRevisionCatalog*>(skill_catalog_.get())) {
      out.skills = at->SummariesAt(skill_revision);
    } else {
      out.skills = skill_catalog_->Summaries();
    }
  }
  if (!activated_skill_ids.empty()) {
    const std::set<standard::SkillID> wanted(activated_skill_ids.begin(),
                                             activated_skill_ids.end());
    std::erase_if(out.skills,
                  [&](const standard::SkillSummary& s) { return !wanted.contains(s.id); });
  }
  SortByName(out.skills);
  return out;
}

base::Result<standard::CycleSnapshot> Manager::CreateCycleSnapshot(const base::Context& ctx,
                                                                   const SnapshotInput& input) {
  standard::ModelRef requested = input.requested_model;
  if (requested.model_id.Empty() && config_) requested = config_->EffectiveModel();
  if (!model_port_) {
    return standard::NewStructuredError(standard::kErrorClassPermanent, "provider.unavailable",
                                        "capability manager: model port is not configured",
                                        standard::kRecoveryFail)
        .ToError();
  }
  auto resolved = model_port_->Resolve(ctx, requested);
  if (!resolved) return resolved.error();

  const uint64_t tool_revision = tool_catalog_ ? tool_catalog_->Revision() : 0;
  const uint64_t mcp_revision = mcp_catalog_ ? mcp_catalog_->Revision() : 0;
  const uint64_t skill_revision = input.turn.skill_revision != 0 ? input.turn.skill_revision
                                  : skill_catalog_               ? skill_catalog_->Revision()
                                                                 : 0;
  const uint64_t config_revision = config_ ? config_->Revision() : 0;

  std::shared_ptr<DeferredToolProvider> provider;
  {
    std::shared_lock lock(mu_);
    provider = deferred_;
  }
  const bool deferred = provider && provider->Enabled(resolved->model);
  std::vector<standard::ToolDefinition> activated;
  std::vector<std::string> still_deferred, deferred_catalog;
  if (deferred) {
    activated = provider->Activated(input.turn.session_id);
    std::set<std::string> active_names;
    for (const auto& t : activated) active_names.insert(t.name);
    for (const auto& t : provider->DeferredDefinitions()) {
      deferred_catalog.push_back(t.name);
      if (!active_names.contains(t.name)) still_deferred.push_back(t.name);
    }
  }

  capabilitySnapshotCacheKey key;
  key.model = ModelKey(resolved->ref);
  key.tools_enabled = resolved->model.capabilities.tools;
  key.model_revision = resolved->capability_revision;
  key.tool_revision = tool_revision;
  key.mcp_revision = mcp_revision;
  key.skill_revision = skill_revision;
  key.config_revision = config_revision;
  for (const auto& id : input.activated_skill_ids) {
    key.activated_skill_ids += id.String();
    key.activated_skill_ids.push_back('\0');
  }
  for (const auto& t : activated) {
    key.activated_tools += t.name;
    key.activated_tools.push_back('\0');
  }
  key.deferred_tools = deferred;

  Catalogs lists;
  bool hit = false;
  {
    std::shared_lock lock(mu_);
    if (cache_valid_ && cache_key_ == key) {
      lists = cache_;  // copied, so a caller editing its snapshot cannot reach the cache
      hit = true;
    }
  }
  if (!hit) {
    auto built = buildEffectiveCatalogs(resolved->model, skill_revision, input.activated_skill_ids,
                                        activated, deferred);
    if (!built) return built.error();
    lists = std::move(*built);
    std::unique_lock lock(mu_);
    cache_key_ = key;
    cache_ = lists;
    cache_valid_ = true;
    ++catalog_builds_;
  }

  standard::CycleSnapshot snap;
  snap.cycle_id = input.cycle_id;
  snap.turn_id = input.turn.turn_id;
  snap.provider_id = resolved->ref.provider_id;
  snap.protocol_id = resolved->protocol_id;
  snap.model = resolved->model;
  snap.history_ownership = standard::kHistoryOwnershipLocal;
  const auto& caps = resolved->model.capabilities;
  snap.max_parallel_tool_calls = caps.tools && !caps.parallel_tools ? 1 : 0;
  snap.strict_schema =
      resolved->model.compat && resolved->model.compat->supports_strict_mode.value_or(false);
  snap.tools = std::move(lists.tools);
  snap.skills = std::move(lists.skills);
  snap.deferred_tools = std::move(still_deferred);
  snap.deferred_tool_catalog = std::move(deferred_catalog);
  snap.mcp_revision = mcp_revision;
  snap.config_revision = config_revision;
  snap.skill_revision = skill_revision;
  snap.working_directory = input.turn.working_directory;
  snap.created_at = base::Now();
  if (auto valid = standard::ValidateCycleSnapshot(snap); !valid) return valid.error();
  return snap;
}

base::Result<standard::CapabilitySummary> Manager::Summary(const base::Context& ctx) const {
  std::shared_lock lock(mu_);
  standard::CapabilitySummary summary;
  standard::ModelRef ref;
  if (config_) {
    ref = config_->EffectiveModel();
    summary.revision.config = config_->Revision();
  }
  if (model_port_ && !ref.model_id.Empty()) {
    if (auto resolved = model_port_->Resolve(ctx, ref)) summary.model = resolved->model;
  }
  if (tool_catalog_) {
    summary.tools = tool_catalog_->Definitions();
    summary.revision.tools = tool_catalog_->Revision();
  }
  if (mcp_catalog_) {
    auto mcp = mcp_catalog_->Definitions();
    summary.tools.insert(summary.tools.end(), mcp.begin(), mcp.end());
    summary.revision.mcp = mcp_catalog_->Revision();
  }
  SortByName(summary.tools);
  if (skill_catalog_) {
    summary.skills = skill_catalog_->Summaries();
    summary.revision.skills = skill_catalog_->Revision();
  }
  SortByName(summary.skills);
  return summary;
}

}  // namespace oru::model::capability
