// The tool-result window: an oversized result keeps its head and tail and the middle is elided.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/context/shake.h"

namespace oru::agent::context {

class ToolResultWindowPruner : public ContextPruner {
 public:
  std::string_view Name() const override { return "tool_result_window"; }
  base::Result<PruneOutput> Prune(const base::Context& ctx, std::vector<SemanticUnit> units,
                                  const PruneContext& pc) const override;
};

struct WindowedText {
  std::string text;
  int64_t elided = 0;
  bool applied = false;
};

// Lengths in characters; the reference names where the full text is kept (may be empty).
WindowedText PruneResultWindow(std::string_view text, int64_t threshold, int64_t head, int64_t tail,
                               std::string_view ref);

}  // namespace oru::agent::context
