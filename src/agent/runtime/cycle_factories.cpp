#include "agent/runtime/cycle_factories.h"

#include "agent/runtime/cycle_engine.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/tool_ranking.h"
#include "agent/runtime/turn_controller.h"

namespace oru::agent::runtime {

LoopFactories CycleLoopFactories(base::Clock* clock, ToolRunnerExtras extras) {
  base::Clock* c = clock ? clock : &base::RealClock();
  LoopFactories f;
  f.rankTools = [](const base::Context& ctx, st::ToolRanker* ranker, const std::string& query,
                   const std::vector<st::ToolDefinition>& tools) {
    return rankTools(ctx, ranker, query, tools, foundation::log::Default());
  };
  f.cycleEngine = [c, window = extras.progressWindow](cycleDependencies deps) {
    auto streams = std::make_unique<StreamConsumer>(deps.transient, *c, window);
    return std::make_unique<CycleEngineImpl>(std::move(deps), std::move(streams), *c);
  };
  f.turnController = [c](turnDependencies deps, const RuntimeConfig& cfg) {
    return std::make_unique<TurnControllerImpl>(std::move(deps), cfg, *c);
  };
  // One set of resource locks per runtime, shared by the runners of all its sessions.
  auto locks = std::make_shared<ResourceLockCoordinator>();
  f.toolRunner = [extras, locks](Runtime& rt, const RuntimeConfig& cfg, const st::SessionID&,
                                 std::shared_ptr<HookRunner> hooks) -> std::shared_ptr<ToolRunner> {
    ToolRunnerOptions o;
    // The shell tool's names on every platform share its time-out.
    for (const char* name : {"bash", "cmd", "powershell"}) o.timeouts[name] = cfg.bash_tool_timeout;
    o.autoApproveRead = cfg.auto_approve_read;
    o.transient = rt.Transient();
    o.hooks = std::dynamic_pointer_cast<ToolHooks>(hooks);
    o.approvals = extras.approvals;
    o.execPolicy = extras.execPolicy;
    o.locks = locks;
    o.spiller = extras.spiller;
    o.outputLimit = cfg.artifact_inline_limit;
    o.trustedProject = extras.trustedProject;
    o.rules = extras.rules;
    o.autoApprove = cfg.auto_approve;
    o.artifacts = rt.ArtifactResolver();
    Runtime* judges = &rt;
    o.approvalClassifier = [judges] { return judges->ApprovalClassifier(); };
    o.uiControlRanker = [judges] { return judges->UIControlRanker(); };
    o.onToolsUnlocked = rt.Ports().on_tools_unlocked;
    o.clock = &rt.Clock();
    o.logger = rt.BaseLog();
    auto* resolver = rt.Ports().tools.get();
    return std::make_shared<ToolRunnerImpl>(resolver, rt.Sessions(), cfg.default_tool_timeout,
                                            std::move(o));
  };
  return f;
}

}  // namespace oru::agent::runtime
