// The model's view of a branch: from its head back to the nearest compaction cut, with that
// compaction's kept nodes in front.
#include <algorithm>
#include <mutex>

#include "store/session/handle.h"

namespace oru::store::session {

namespace standard = foundation::standard;

void SessionHandle::indexContextCut(const standard::Compaction& compaction) {
  // The first compaction indexed for a node stays.
  if (context_cuts_.contains(compaction.through)) return;
  contextCut cut{compaction, {}};
  if (!compaction.keep.empty()) {
    for (const auto& node : tree_->VisiblePath(compaction.through)) {
      if (node.id == compaction.through) continue;
      if (std::find(compaction.keep.begin(), compaction.keep.end(), node.id) ==
          compaction.keep.end()) {
        continue;
      }
      if (auto it = state_.nodes.find(node.id); it != state_.nodes.end())
        cut.kept.push_back(&it->second);
    }
  }
  context_cuts_.emplace(compaction.through, std::move(cut));
}

base::Result<ModelContext> SessionHandle::ContextSnapshot(
    const standard::BranchID& branch_id) const {
  std::shared_lock lock(mu_);
  auto branch = state_.branches.find(branch_id);
  if (branch == state_.branches.end()) return base::Errorf("branch {} not found", branch_id);
  ModelContext out;
  // A folded node is never replaced or removed, so its record may be read without the lock.
  out.owner = state_holder_;
  out.state = cloneState(false);
  const standard::NodeID* current = &branch->second.head;
  std::vector<const standard::Node*> walked;  // head first
  while (!current->Empty()) {
    // Every node's parent was there before it, so only a damaged state could loop.
    if (walked.size() == state_.nodes.size()) {
      return base::Errorf("cycle in context history at {}", *current);
    }
    auto it = state_.nodes.find(*current);
    if (it == state_.nodes.end()) return base::Errorf("missing context node {}", *current);
    walked.push_back(&it->second);
    if (auto cut = context_cuts_.empty() ? context_cuts_.end() : context_cuts_.find(*current);
        cut != context_cuts_.end()) {
      out.state.compactions = {cut->second.compaction};
      out.nodes = cut->second.kept;
      out.nodes.insert(out.nodes.end(), walked.rbegin(), walked.rend());
      return out;
    }
    current = &it->second.parent;
  }
  out.nodes.assign(walked.rbegin(), walked.rend());
  return out;
}

}  // namespace oru::store::session
