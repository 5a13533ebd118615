#include "ports/context_adapter.h"

#include "agent/context/context_files.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"

namespace oru::ports {

namespace ctxm = agent::context;

namespace {

constexpr size_t kProjectContextCacheLimit = 32;

}  // namespace

ContextAdapter::ContextAdapter(std::shared_ptr<SessionAdapter> sessions,
                               ctxm::BudgetCalculator calc, ContextAdapterSettings settings)
    : sessions_(std::move(sessions)),
      settings_(std::move(settings)),
      compiler_(ctxm::NewCompilerWithBudgetCalculator(calc)),
      calc_(calc) {
  // Without a launch workspace the process's own folder must not stand in for it.
  if (!settings_.workspace_dir.empty()) {
    launch_context_.instructions =
        ctxm::LoadProjectContextFiles(settings_.workspace_dir, settings_.oru_home);
    launch_context_.rules = ctxm::LoadRuleStore(settings_.workspace_dir, settings_.oru_home);
  }
}

ContextAdapter::ProjectContextEntry ContextAdapter::projectContextFor(const std::string& folder) {
  std::string key(base::utf8::TrimSpace(folder));
  if (key.empty() || key == settings_.workspace_dir) return launch_context_;
  std::lock_guard lk(project_mu_);
  if (auto it = project_context_.find(key); it != project_context_.end()) return it->second;
  ProjectContextEntry entry;
  entry.instructions = ctxm::LoadProjectContextFiles(key, settings_.oru_home);
  entry.rules = ctxm::LoadRuleStore(key, settings_.oru_home);
  if (project_context_.size() >= kProjectContextCacheLimit) {
    project_context_.erase(project_context_.begin());
  }
  project_context_.emplace(key, entry);
  return entry;
}

std::vector<st::ProjectInstruction> ContextAdapter::ProjectInstructionsFor(
    const std::string& folder) {
  return projectContextFor(folder).instructions;
}

void ContextAdapter::ForgetProjectContext(const std::string& folder) {
  std::string key(base::utf8::TrimSpace(folder));
  if (key.empty()) return;
  std::lock_guard lk(project_mu_);
  project_context_.erase(key);
}

st::ConfigPaths ContextAdapter::ConfigPaths(const std::vector<std::string>& skill_dirs,
                                            const std::vector<std::string>& mcp_config_files) const {
  st::ConfigPaths p;
  p.config_file = settings_.config_file;
  p.skill_dirs = skill_dirs;
  p.mcp_config_files = mcp_config_files;
  // A POSIX path: the folder is joined with "/", and an unknown home names no folder at all.
  if (!settings_.oru_home.empty()) {
    p.custom_model_dir = foundation::orupath::Join(settings_.oru_home, "custom");
  }
  return p;
}

base::Result<st::ModelRequest> ContextAdapter::BuildRequest(const base::Context& ctx,
                                                            const rt::ContextBuildParams& p) {
  std::shared_ptr<ctxm::Compiler> compiler;
  st::ContextBudget budget;
  {
    std::shared_lock lk(mu_);
    compiler = compiler_;
    budget = calc_.Calculate(p.cycle_snapshot.model);
  }
  std::vector<st::Node> history;
  std::vector<st::Compaction> compactions;
  std::optional<st::SubagentScope> scope;
  if (sessions_) {
    auto handle = ORU_TRY(sessions_->getHandle(ctx, p.session_id));
    auto snap = ORU_TRY(handle->ContextSnapshot(p.branch_id));
    history = std::move(snap.nodes);
    compactions = snap.state.compactions;
    scope = snap.state.subagent_scope;
  }
  const st::CycleSnapshot& cycle = p.cycle_snapshot;
  ProjectContextEntry project = projectContextFor(cycle.working_directory);
  ctxm::BuildInput in;
  in.session_id = p.session_id;
  in.branch_id = p.branch_id;
  in.turn_snapshot = p.turn_snapshot;
  in.cycle_snapshot = p.cycle_snapshot;
  in.history = history;
  in.compactions = compactions;
  in.memory_summary = p.memory_summary;
  in.goal = p.goal ? &*p.goal : nullptr;
  for (const auto& r : p.memory_recall) in.memory_recall.push_back({st::MemoryID(r.id), r.text});
  in.progress = p.progress ? &*p.progress : nullptr;
  in.task = p.task ? &*p.task : nullptr;
  in.suppress_media = p.suppress_media;
  in.skill_routing = p.skill_routing;
  in.frozen_system = p.frozen_system;
  in.sticky_rule_config = settings_.sticky_rule_config;
  in.rule_store = project.rules.get();
  const st::Model& model = cycle.model;
  if (model.max_output > 0) in.max_tokens = model.max_output;
  if (settings_.prompt_builder && p.frozen_system.empty()) {
    st::SystemPromptContext pc;
    pc.model = model;
    pc.budget = budget.system_budget;
    pc.is_resuming = p.is_resuming;
    pc.memory_available = p.memory_available || !p.memory_summary.empty();
    pc.working_directory = cycle.working_directory;
    pc.tools = cycle.tools;
    pc.deferred_tools = cycle.deferred_tools;
    pc.deferred_tool_catalog = cycle.deferred_tool_catalog;
    pc.project_instructions = std::move(project.instructions);
    pc.subagent_scope = std::move(scope);
    pc.configuration_paths = ConfigPaths(settings_.skill_dirs, settings_.mcp_config_paths);
    auto built = ORU_TRY(settings_.prompt_builder->Build(ctx, pc));
    in.system_sections = std::move(built.sections);
  }
  return compiler->CompileContext(ctx, in);
}

st::ContextBudget ContextAdapter::CalculateBudget(const st::Model& model) {
  std::shared_lock lk(mu_);
  return calc_.Calculate(model);
}

base::Result<st::Compaction> ContextAdapter::Compact(const base::Context&, const st::SessionID&,
                                                     const st::BranchID&,
                                                     const st::ContextBudget&) {
  return rt::PermanentError("context.compaction_unavailable",
                            "compaction is not available through this context port");
}

base::Result<rt::CompactionDecision> ContextAdapter::ShouldCompact(const base::Context&,
                                                                   const st::SessionID&,
                                                                   const st::BranchID&,
                                                                   const rt::CompactionCheck&) {
  return rt::CompactionDecision{};
}

}  // namespace oru::ports
