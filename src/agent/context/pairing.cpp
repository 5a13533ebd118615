#include "agent/context/pairing.h"

#include <string_view>
#include <unordered_map>

namespace oru::agent::context {

ToolPairingIndex::ToolPairingIndex(const NodeList& nodes) : n_(static_cast<int>(nodes.size())) {
  std::unordered_map<std::string_view, int> call_at;
  for (int j = 0; j < n_; ++j) {
    if (!nodes[j]->message) continue;
    for (const auto& c : nodes[j]->message->content) {
      if (c.tool_call && !c.tool_call->id.empty()) call_at.try_emplace(c.tool_call->id, j);
    }
  }
  min_call_from_.assign(n_ + 1, n_);
  for (int i = n_ - 1; i >= 0; --i) {
    min_call_from_[i] = min_call_from_[i + 1];
    if (!nodes[i]->message) continue;
    for (const auto& c : nodes[i]->message->content) {
      if (!c.tool_result) continue;
      auto it = c.tool_result->tool_call_id.empty() ? call_at.end()
                                                    : call_at.find(c.tool_result->tool_call_id);
      if (it != call_at.end() && it->second < min_call_from_[i]) min_call_from_[i] = it->second;
      break;  // only the first result of a node counts
    }
  }
}

bool ToolPairingIndex::BalancedBefore(int i) const {
  return i >= 0 && i <= n_ && min_call_from_[i] >= i;
}

std::unique_ptr<ToolPairingIndex> NewToolPairingIndex(const NodeList& nodes) {
  return std::make_unique<ToolPairingIndex>(nodes);
}

std::unique_ptr<ToolPairingIndex> NewToolPairingIndex(const std::vector<sd::Node>& nodes) {
  return NewToolPairingIndex(ListNodes(nodes));
}

bool BalancedBefore(const ToolPairingIndex* index, int i) {
  return index != nullptr && index->BalancedBefore(i);
}

}  // namespace oru::agent::context
