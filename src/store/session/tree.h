// The in-memory index of a session's conversation tree: every node but a root names a parent
// added before it, so branches are just heads and a branch's conversation is a path to a root.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "foundation/standard/session.h"

namespace oru::store::session {

class ConversationTree {
 public:
  ConversationTree() = default;
  ConversationTree(const ConversationTree&) = delete;
  ConversationTree& operator=(const ConversationTree&) = delete;

  // Refuses an empty id, a repeated id and a parent the tree does not hold; a refused node
  // leaves the tree unchanged. Errors wrap ErrInvalidContract.
  base::Result<void> AddNode(const foundation::standard::Node& node);
  // The same, keeping the given record itself.
  base::Result<void> AddNode(std::shared_ptr<const foundation::standard::Node> node);
  // The error AddNode would return for this node, without adding it.
  base::Result<void> CheckAdd(const foundation::standard::Node& node) const;
  // The same, as if the pending nodes (to be added before this one) were held already.
  base::Result<void> CheckAdd(
      const foundation::standard::Node& node,
      const std::unordered_set<foundation::standard::NodeID>& pending) const;
  std::optional<foundation::standard::Node> GetNode(const foundation::standard::NodeID& id) const;
  bool Contains(const foundation::standard::NodeID& id) const;
  std::map<foundation::standard::NodeID, foundation::standard::Node> Nodes() const;
  // Root first, the node itself last; empty for an empty or unknown id.
  std::vector<foundation::standard::Node> VisiblePath(const foundation::standard::NodeID& id) const;
  bool IsAncestor(const foundation::standard::NodeID& ancestor,
                  const foundation::standard::NodeID& node) const;
  size_t Size() const;
  // An independent tree with the same nodes.
  std::shared_ptr<ConversationTree> Clone() const;

 private:
  base::Result<void> CheckAddLocked(
      const foundation::standard::Node& node,
      const std::unordered_set<foundation::standard::NodeID>* pending = nullptr) const;

  mutable std::shared_mutex mu_;
  // Records are never changed once added, so copies of the tree share them.
  std::unordered_map<foundation::standard::NodeID,
                     std::shared_ptr<const foundation::standard::Node>>
      nodes_;
  std::unordered_map<foundation::standard::NodeID, std::vector<foundation::standard::NodeID>>
      children_;
  std::vector<foundation::standard::NodeID> roots_;
};

std::shared_ptr<ConversationTree> NewConversationTree();

// One row per node (by creation time) with a short summary, and the branches by name.
foundation::standard::SessionTreeView BuildTreeView(
    const foundation::standard::SessionID& session_id,
    const std::map<foundation::standard::NodeID, foundation::standard::Node>& nodes,
    const std::map<foundation::standard::BranchID, foundation::standard::BranchRef>& branches);

}  // namespace oru::store::session
