#include "foundation/standard/session_stats.h"

namespace oru::foundation::standard {

namespace {

bool FromUserShell(const Node& node) {
  return node.message &&
         node.message->provider_metadata.contains(std::string(kUserShellExecutionKey));
}

int64_t CountToolCalls(const Node& node) {
  if (!node.message) return 0;
  int64_t n = 0;
  for (const auto& c : node.message->content) {
    if (c.type == kContentToolCall || c.tool_call) ++n;
  }
  return n;
}

}  // namespace

SessionUsageStats ComputeSessionStats(const SessionID& session_id, const std::vector<Node>& nodes,
                                      const std::vector<Compaction>& compactions,
                                      const Model* model, std::optional<int64_t> context_tokens) {
  SessionUsageStats stats;
  stats.session_id = session_id;
  std::optional<Time> last_usage_at;

  for (const auto& node : nodes) {
    Role role;
    if (node.type == kNodeUserMessage) {
      role = kRoleUser;
    } else if (node.type == kNodeAssistantMessage) {
      role = kRoleAssistant;
    } else if (node.type == kNodeToolResult) {
      role = kRoleTool;
    } else if (node.message) {
      role = node.message->role;
    } else {
      continue;
    }

    if (role == kRoleUser) {
      ++stats.user_messages;
    } else if (role == kRoleAssistant) {
      ++stats.assistant_messages;
      stats.tool_calls += CountToolCalls(node);
      if (node.usage) {
        stats.usage.Add(*node.usage);
        if (node.usage->cost) stats.cost.Add(*node.usage->cost);
        if (!last_usage_at || node.created_at > *last_usage_at) {
          stats.last_usage = node.usage;
          last_usage_at = node.created_at;
        }
      }
    } else if (role == kRoleTool) {
      if (FromUserShell(node)) continue;
      ++stats.tool_results;
    } else {
      continue;
    }
    ++stats.total_messages;
  }

  for (const auto& c : compactions) {
    if (!c.usage) continue;
    stats.usage.Add(*c.usage);
    if (c.usage->cost) stats.cost.Add(*c.usage->cost);
  }

  if (model != nullptr && model->context_window > 0) {
    std::optional<int64_t> tokens = context_tokens;
    if (!tokens && stats.last_usage) tokens = stats.last_usage->TotalTokens();
    if (tokens) {
      stats.context_usage = ContextUsage{
          .tokens = *tokens,
          .context_window = model->context_window,
          .percent =
              static_cast<double>(*tokens) / static_cast<double>(model->context_window) * 100,
      };
    }
  }
  return stats;
}

}  // namespace oru::foundation::standard
