/*
 * Compiles a cycle's model request from a branch's history, and decides beforehand whether that
 * history should be compacted. Both paths work on a single read of the branch: the check returns
 * its read with the decision, and the request built next takes it over if the branch has not moved
 * since, otherwise it reads afresh. Project instructions and rules come from a start-up copy for
 * the launch workspace or from a small cache for other folders, guarded by its own mutex. A
 * second, shared mutex covers taking the compiler and the budget calculator, and is released
 * before the longer work starts.
 */
#include "ports/context_adapter.h"

#include "agent/context/context_files.h"
#include "agent/context/estimator.h"
#include "agent/context/pressure.h"
#include "agent/context/semantic_unit.h"
#include "agent/context/shake.h"
#include "agent/context/source.h"
#include "agent/runtime/compaction_runner.h"
#include "foundation/log/base_logger.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"

namespace oru::ports {

namespace ctxm = agent::context;

namespace {

// Counts only folders other than the launch workspace, whose entry is held outside the map.
constexpr size_t kProjectContextCacheLimit = 32;

}  // namespace

// The later initialisers read settings_ and not settings, which has been moved from by then; this
// relies on settings_ being declared before auto_compact_ and compiler_. calc goes to the default
// compiler and to calc_ alike, while a compiler given in the settings is taken as it is.
ContextAdapter::ContextAdapter(std::shared_ptr<SessionAdapter> sessions,
                               ctxm::BudgetCalculator calc, ContextAdapterSettings settings)
    : sessions_(std::move(sessions)),
      settings_(std::move(settings)),
      auto_compact_(settings_.compaction.auto_compact),
      compiler_(settings_.compiler ? settings_.compiler
                                   : ctxm::NewCompilerWithBudgetCalculator(calc)),
      calc_(calc) {
  // Without a launch workspace the process's own folder must not stand in for it.
  if (!settings_.workspace_dir.empty()) {
    // Written only during construction, which is why projectContextFor can later copy
    // launch_context_ without taking project_mu_.
    launch_context_.instructions =
        ctxm::LoadProjectContextFiles(settings_.workspace_dir, settings_.oru_home);
    launch_context_.rules = ctxm::LoadRuleStore(settings_.workspace_dir, settings_.oru_home);
  }
}

// Returns a copy, so an entry that is evicted or forgotten meanwhile stays usable for the caller,
// and the shared pointer keeps its rule store alive. An empty or blank folder means the launch
// workspace. Keys are compared as text: "/a" and "/a/" would be two entries.
ContextAdapter::ProjectContextEntry ContextAdapter::projectContextFor(const std::string& folder) {
  std::string key(base::utf8::TrimSpace(folder));
  if (key.empty() || key == settings_.workspace_dir) return launch_context_;
  // Held while the files are loaded too, so two callers asking for the same new folder load it
  // once; callers for other folders wait meanwhile.
  std::lock_guard lk(project_mu_);
  if (auto it = project_context_.find(key); it != project_context_.end()) return it->second;
  ProjectContextEntry entry;
  entry.instructions = ctxm::LoadProjectContextFiles(key, settings_.oru_home);
  entry.rules = ctxm::LoadRuleStore(key, settings_.oru_home);
  // The map is ordered by path, so begin() is the entry with the smallest path and not the oldest
  // one. With 32 folders cached, a 33rd first removes that entry and then goes in, which keeps the
  // size at 32.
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

// The folder is trimmed exactly as in projectContextFor, otherwise a padded path would miss its
// entry. The launch workspace has no entry in this map, so naming it here leaves its start-up copy
// in use.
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
    // Copying the shared pointer under the lock gives this call a compiler of its own to hold, so
    // compiling can run after the lock is released.
    std::shared_lock lk(mu_);
    compiler = compiler_;
    budget = calc_.Calculate(p.cycle_snapshot.model);
  }
  // p.read may be null, and then the branch is read anew. read has to stay in scope to the end,
  // because snap refers into it.
  auto read = ORU_TRY(currentRead(ctx, p.session_id, p.branch_id, p.read));
  const store::session::ModelContext& snap = read->context;
  const st::CycleSnapshot& cycle = p.cycle_snapshot;
  ProjectContextEntry project = projectContextFor(cycle.working_directory);
  ctxm::BuildInput in;
  in.session_id = p.session_id;
  in.branch_id = p.branch_id;
  in.turn_snapshot = p.turn_snapshot;
  in.cycle_snapshot = p.cycle_snapshot;
  in.history = snap.nodes;
  in.compactions = snap.state.compactions;
  in.memory_summary = p.memory_summary;
  // The optional inputs are passed as pointers into p, with null standing for absent; they are
  // valid only as long as the caller's parameters.
  in.goal = p.goal ? &*p.goal : nullptr;
  for (const auto& r : p.memory_recall) in.memory_recall.push_back({st::MemoryID(r.id), r.text});
  in.progress = p.progress ? &*p.progress : nullptr;
  in.task = p.task ? &*p.task : nullptr;
  in.suppress_media = p.suppress_media;
  in.skill_routing = p.skill_routing;
  in.frozen_system = p.frozen_system;
  in.sticky_rule_config = settings_.sticky_rule_config;
  // A borrowed pointer: project must outlive CompileContext. Moving project.instructions away
  // further down leaves project.rules untouched.
  in.rule_store = project.rules.get();
  const st::Model& model = cycle.model;
  if (model.max_output > 0) in.max_tokens = model.max_output;
  // A frozen prompt takes the place of a built one, so the builder and its budget check are
  // skipped. When the builder does run, its error ends the request, unlike in ShouldCompact, where
  // it is only logged.
  if (settings_.prompt_builder && p.frozen_system.empty()) {
    promptInputs pi{&model,
                    budget.system_budget,
                    p.is_resuming,
                    p.memory_available || !p.memory_summary.empty(),
                    &cycle.working_directory,
                    &cycle.tools,
                    &cycle.deferred_tools,
                    &cycle.deferred_tool_catalog};
    auto pc = systemPromptContext(pi, std::move(project.instructions), snap.state.subagent_scope);
    auto built = ORU_TRY(settings_.prompt_builder->Build(ctx, pc));
    in.system_sections = std::move(built.sections);
  }
  return compiler->CompileContext(ctx, in);
}

st::ContextBudget ContextAdapter::CalculateBudget(const st::Model& model) {
  std::shared_lock lk(mu_);
  return calc_.Calculate(model);
}

// The pointers in promptInputs are dereferenced without a check, so callers must set each of them.
// Instructions and scope are taken by value so that they can be moved into the result.
st::SystemPromptContext ContextAdapter::systemPromptContext(
    const promptInputs& in, std::vector<st::ProjectInstruction> instructions,
    std::optional<st::SubagentScope> scope) const {
  st::SystemPromptContext pc;
  pc.model = *in.model;
  pc.budget = in.budget;
  pc.is_resuming = in.is_resuming;
  pc.memory_available = in.memory_available;
  pc.working_directory = *in.working_directory;
  pc.tools = *in.tools;
  pc.deferred_tools = *in.deferred_tools;
  pc.deferred_tool_catalog = *in.deferred_tool_catalog;
  pc.project_instructions = std::move(instructions);
  pc.subagent_scope = std::move(scope);
  pc.configuration_paths = ConfigPaths(settings_.skill_dirs, settings_.mcp_config_paths);
  return pc;
}

base::Result<std::shared_ptr<const ContextAdapter::branchRead>> ContextAdapter::readBranch(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch) const {
  auto out = std::make_shared<branchRead>();
  out->branch = branch;
  // Without sessions the read carries the branch ID and an empty context, which gives a request
  // with no history instead of an error.
  if (!sessions_) return out;
  auto handle = ORU_TRY(sessions_->getHandle(ctx, session));
  out->handle = handle;
  // Taken before the snapshot so that a race errs towards reading again. If seq is 7 here and
  // event 8 lands before the snapshot, the read records 7; currentRead later sees 8 and discards
  // it. In the opposite order, an event landing in between would be missed.
  out->seq = handle->SeqCounter();
  out->context = ORU_TRY(handle->ContextSnapshot(branch));
  if (auto it = out->context.state.branches.find(branch); it != out->context.state.branches.end())
    out->head = it->second.head;
  return out;
}

base::Result<std::shared_ptr<const ContextAdapter::branchRead>> ContextAdapter::currentRead(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const std::shared_ptr<const rt::ContextRead>& shared) const {
  // The cast gives null both for a null pointer and for a ContextRead of another type; either way
  // the branch is read anew.
  auto read = std::dynamic_pointer_cast<const branchRead>(shared);
  if (!read || !sessions_ || read->branch != branch) return readBranch(ctx, session, branch);
  // The read holds its session weakly, so the handle may be gone by now. The session's ID is
  // compared through the handle, as the read does not store it.
  auto handle = read->handle.lock();
  if (!handle || handle->ID() != session) return readBranch(ctx, session, branch);
  // A folded event that was not stored moves no seq; on this branch it moves the head.
  if (handle->SeqCounter() != read->seq || handle->BranchHead(branch) != read->head)
    return readBranch(ctx, session, branch);
  return read;
}

st::SessionState ContextAdapter::plannedCompaction::State() const {
  // A copy, because the read is shared and const and may also serve the next request.
  st::SessionState state = read->context.state;
  if (model) state.model = *model;
  return state;
}

base::Result<ContextAdapter::plannedCompaction> ContextAdapter::planCompaction(
    const st::SessionID& session, const st::BranchID& branch, const st::Model* model,
    const st::ContextBudget& budget, bool with_prefix) const {
  plannedCompaction out;
  {
    std::shared_lock lk(mu_);
    out.compiler = compiler_;
  }
  // The session is read with a context of its own.
  out.read = ORU_TRY(readBranch(base::Context::Background(), session, branch));
  const store::session::ModelContext& snap = out.read->context;
  // A model without an ID counts as not given: the session's own model is then in force, or none
  // at all when the session has none.
  if (model && !model->ref.model_id.Empty()) out.model = *model;
  const st::Model* in_force = out.model         ? &*out.model
                              : snap.state.model ? &*snap.state.model
                                                 : nullptr;
  int64_t capacity = ctxm::CompactionCapacity(budget, in_force, settings_.compaction.soft);
  out.plan = ctxm::PlanCompaction(snap.nodes, snap.state.compactions, snap.state.turn_id, capacity,
                                  with_prefix, &out.compiler->Costs());
  // A blocked plan is still a successful result. The reason is kept as text, so ShouldCompact can
  // put it into its verdict and still report the pressure.
  if (!out.plan.blocked.empty()) {
    out.blocked = base::Errorf("{}: {}", rt::ErrNoCompressiblePrefix(), out.plan.blocked).Message();
  }
  return out;
}

base::Result<rt::CompactionDecision> ContextAdapter::ShouldCompact(
    const base::Context& ctx, const st::SessionID& session, const st::BranchID& branch,
    const rt::CompactionCheck& check) {
  // A copy, so that the live switch replaces the start-up value for this check alone.
  ctxm::CompactionThresholds thresholds = settings_.compaction;
  thresholds.auto_compact = auto_compact_;
  auto planned = ORU_TRY(planCompaction(session, branch, &check.model, check.budget, false));
  const ctxm::CompactionPlan& plan = planned.plan;
  const std::string& blocked = planned.blocked;
  const st::TurnID& turn = planned.read->context.state.turn_id;

  int64_t system = 0;
  if (settings_.prompt_builder) {
    promptInputs pi{&check.model,
                    check.budget.system_budget,
                    check.is_resuming,
                    check.memory_available || !check.memory_summary.empty(),
                    &check.working_directory,
                    &check.tools,
                    &check.deferred_tools,
                    &check.deferred_tool_catalog};
    auto pc = systemPromptContext(pi, projectContextFor(check.working_directory).instructions,
                                  check.subagent_scope);
    if (auto built = settings_.prompt_builder->Build(ctx, pc)) {
      // Left at zero when the builder fails: the check then goes on with a lower estimate instead
      // of ending in an error.
      for (const auto& section : built->sections)
        system += ctxm::EstimateStringTokens(section.content);
    } else {
      foundation::log::Default().Warn("compaction_pressure_system_estimate_failed",
                                      foundation::log::String("error", built.error().Message()));
    }
  }
  ctxm::TaskContextSource task_source;
  ctxm::MemoryContextSource memory_source;
  ctxm::SourceInput source_in;
  source_in.task = check.task ? &*check.task : nullptr;
  source_in.legacy_progress = check.progress ? &*check.progress : nullptr;
  source_in.memory_summary = check.memory_summary;
  auto sources = ORU_TRY(ctxm::BuildSources(ctx, {&task_source, &memory_source}, source_in));
  int64_t projected = system + ctxm::EstimateProjectedInputTokens(
                                   plan.history, plan.prior ? &*plan.prior : nullptr, sources, "",
                                   check.tools, check.model, &planned.compiler->Costs());
  // What pruning would free counts as freed already; nothing is written here.
  int64_t saved = 0;
  if (settings_.shake.enabled && plan.history.size() > 2) {
    auto units = ctxm::GroupIntoSemanticUnits(plan.history);
    ctxm::PruneContext pc;
    pc.budget = check.budget;
    pc.task = check.task ? &*check.task : nullptr;
    pc.config = settings_.shake;
    auto shaken = ctxm::NewMechanicalShakePipeline().Shake(ctx, units, pc);
    // A failed or skipped shake leaves the projection alone. Otherwise 9000 projected with 2500
    // saved gives 6500, and 2000 with 2500 saved stops at 0.
    if (shaken && !shaken->skipped && shaken->saved_tokens > 0) {
      saved = shaken->saved_tokens;
      projected = std::max<int64_t>(0, projected - saved);
    }
  }
  auto verdict = ctxm::DecideCompaction(plan, blocked, check.model, check.budget, projected, saved,
                                        thresholds);
  const auto& p = verdict.pressure;
  namespace log = foundation::log;
  log::Default().Debug("compaction_pressure", log::String("session_id", session.String()),
                       log::String("turn_id", turn.String()),
                       log::Int("projected_tokens", p.projected_input_tokens),
                       log::Int("window_tokens", p.window_tokens),
                       log::Int("soft_limit", p.soft_limit_tokens),
                       log::Int("hard_limit", p.hard_limit_tokens),
                       log::Int("emergency_limit", p.emergency_limit_tokens),
                       log::String("level", p.level.String()),
                       log::Bool("auto_compact", thresholds.auto_compact));
  // The read goes back with the verdict so that BuildRequest can use it again after currentRead
  // has compared it with the session.
  return rt::CompactionDecision{verdict.compact, std::move(verdict.reason), p, planned.read};
}

}  // namespace oru::ports
