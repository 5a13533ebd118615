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
  {
    // The new cut may lie on the path walked last.
    std::lock_guard lk(context_path_mu_);
    context_path_ = {};
  }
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
  std::lock_guard path_lock(context_path_mu_);
  contextPath& last = context_path_;
  const standard::NodeID* current = &branch->second.head;
  std::vector<const standard::Node*> walked;  // head first
  const contextCut* cut = nullptr;
  bool from_last = false;
  while (!current->Empty()) {
    if (!last.head.Empty() && *current == last.head) {
      from_last = true;
      break;
    }
    // Every node's parent was there before it, so only a damaged state could loop.
    if (walked.size() == state_.nodes.size()) {
      return base::Errorf("cycle in context history at {}", *current);
    }
    auto it = state_.nodes.find(*current);
    if (it == state_.nodes.end()) return base::Errorf("missing context node {}", *current);
    walked.push_back(&it->second);
    if (auto found = context_cuts_.empty() ? context_cuts_.end() : context_cuts_.find(*current);
        found != context_cuts_.end()) {
      cut = &found->second;
      break;
    }
    current = &it->second.parent;
  }
  if (from_last) {
    cut = last.cut;
    last.nodes.insert(last.nodes.end(), walked.rbegin(), walked.rend());
  } else {
    last.nodes.assign(walked.rbegin(), walked.rend());
  }
  last.head = branch->second.head;
  last.cut = cut;
  if (cut != nullptr) out.state.compactions = {cut->compaction};
  out.nodes.reserve((cut ? cut->kept.size() : 0) + last.nodes.size());
  if (cut != nullptr) out.nodes = cut->kept;
  out.nodes.insert(out.nodes.end(), last.nodes.begin(), last.nodes.end());
  return out;
}

}  // namespace oru::store::session
