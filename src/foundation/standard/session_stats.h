// Whole-session figures for the wire protocols and control-plane views: message and tool-call
// counts, summed usage and cost, and how full the context is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/standard/compaction.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "foundation/standard/session.h"
#include "foundation/standard/usage.h"

namespace oru::foundation::standard {

// Provider-metadata key of a tool result from a shell command the user ran through the RPC
// protocol (the key RPC mode stores its shell records under); such results are not counted.
inline constexpr std::string_view kUserShellExecutionKey = "pi_rpc_bash";

struct SessionUsageStats {
  SessionID session_id;
  int64_t user_messages = 0;
  int64_t assistant_messages = 0;
  int64_t tool_calls = 0;
  int64_t tool_results = 0;
  int64_t total_messages = 0;
  Usage usage;                      // nodes' and compactions' usage added up
  Cost cost;                        // their costs added up
  std::optional<Usage> last_usage;  // of the newest assistant reply
  std::optional<ContextUsage> context_usage;

  bool operator==(const SessionUsageStats&) const = default;
};

// Context usage needs a model with a window; it is the given token count against it, else the
// last usage's total tokens.
SessionUsageStats ComputeSessionStats(const SessionID& session_id, const std::vector<Node>& nodes,
                                      const std::vector<Compaction>& compactions,
                                      const Model* model, std::optional<int64_t> context_tokens);

}  // namespace oru::foundation::standard
