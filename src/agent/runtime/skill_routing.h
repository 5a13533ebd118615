// The skills a cycle's request lists: asked of the skill router every cycle with the turn's
// request and the tools this cycle offers, so a change of tools between cycles changes them.
#pragma once

#include "agent/runtime/ports.h"

namespace oru::agent::runtime {

// No router: no candidates, not decided. The turn's skill revision pins the catalogue.
st::SkillRouting skillRouting(const base::Context& ctx, SkillRouter* router,
                              const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle);

}  // namespace oru::agent::runtime
