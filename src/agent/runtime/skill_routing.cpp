#include "agent/runtime/skill_routing.h"

namespace oru::agent::runtime {

st::SkillRouting skillRouting(const base::Context& ctx, SkillRouter* router,
                              const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle) {
  if (!router) return {};
  RouteInput in;
  in.query = turn.original_request;
  in.availableTools.reserve(cycle.tools.size());
  for (const auto& t : cycle.tools) in.availableTools.push_back(t.name);
  in.workingDirectory = cycle.working_directory;
  return router->RouteContext(ctx, turn.skill_revision, in);
}

}  // namespace oru::agent::runtime
