#include "store/session/tree.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/utf8.h"
#include "foundation/standard/structured_error.h"

namespace oru::store::session {

namespace standard = foundation::standard;

base::Result<void> ConversationTree::CheckAddLocked(
    const standard::Node& node, const std::unordered_set<standard::NodeID>* pending) const {
  const base::Error& contract = standard::ErrInvalidContract();
  auto holds = [&](const standard::NodeID& id) {
    return nodes_.contains(id) || (pending != nullptr && pending->contains(id));
  };
  if (node.id.Empty()) return base::Errorf("{}: node ID cannot be empty", contract);
  if (holds(node.id)) return base::Errorf("{}: duplicate node ID: {}", contract, node.id);
  if (!node.parent.Empty() && !holds(node.parent)) {
    return base::Errorf("{}: parent node not found: {}", contract, node.parent);
  }
  return base::Ok();
}

base::Result<void> ConversationTree::CheckAdd(const standard::Node& node) const {
  std::shared_lock lock(mu_);
  return CheckAddLocked(node);
}

base::Result<void> ConversationTree::CheckAdd(
    const standard::Node& node, const std::unordered_set<standard::NodeID>& pending) const {
  std::shared_lock lock(mu_);
  return CheckAddLocked(node, &pending);
}

base::Result<void> ConversationTree::AddNode(const standard::Node& node) {
  return AddNode(std::make_shared<const standard::Node>(node));
}

base::Result<void> ConversationTree::AddNode(std::shared_ptr<const standard::Node> node) {
  std::unique_lock lock(mu_);
  ORU_TRY(CheckAddLocked(*node));
  if (node->parent.Empty()) {
    roots_.push_back(node->id);
  } else {
    children_[node->parent].push_back(node->id);
  }
  standard::NodeID id = node->id;
  nodes_.emplace(std::move(id), std::move(node));
  return base::Ok();
}

std::optional<standard::Node> ConversationTree::GetNode(const standard::NodeID& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return *it->second;
}

bool ConversationTree::Contains(const standard::NodeID& id) const {
  std::shared_lock lock(mu_);
  return nodes_.contains(id);
}

std::map<standard::NodeID, standard::Node> ConversationTree::Nodes() const {
  std::shared_lock lock(mu_);
  std::map<standard::NodeID, standard::Node> out;
  for (const auto& [id, node] : nodes_) out.emplace(id, *node);
  return out;
}

std::vector<standard::Node> ConversationTree::VisiblePath(const standard::NodeID& id) const {
  std::shared_lock lock(mu_);
  std::vector<standard::Node> path;
  if (id.Empty()) return path;
  // The budget bounds the walk even if parent links formed a cycle.
  size_t budget = nodes_.size();
  standard::NodeID current = id;
  while (!current.Empty() && budget > 0) {
    auto it = nodes_.find(current);
    if (it == nodes_.end()) break;
    path.push_back(*it->second);
    current = it->second->parent;
    --budget;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

bool ConversationTree::IsAncestor(const standard::NodeID& ancestor,
                                  const standard::NodeID& node) const {
  if (ancestor.Empty() || node.Empty()) return false;
  if (ancestor == node) return true;
  std::shared_lock lock(mu_);
  size_t budget = nodes_.size();
  standard::NodeID current = node;
  while (!current.Empty() && budget > 0) {
    auto it = nodes_.find(current);
    if (it == nodes_.end()) return false;
    if (it->second->parent == ancestor) return true;
    current = it->second->parent;
    --budget;
  }
  return false;
}

size_t ConversationTree::Size() const {
  std::shared_lock lock(mu_);
  return nodes_.size();
}

std::shared_ptr<ConversationTree> ConversationTree::Clone() const {
  auto copy = std::make_shared<ConversationTree>();
  std::shared_lock lock(mu_);
  copy->nodes_ = nodes_;
  copy->children_ = children_;
  copy->roots_ = roots_;
  return copy;
}

std::shared_ptr<ConversationTree> NewConversationTree() {
  return std::make_shared<ConversationTree>();
}

namespace {

constexpr size_t kSummaryRunes = 60;
constexpr size_t kSummaryCutRunes = 57;

// At most 60 characters; each byte that starts no valid UTF-8 sequence is one U+FFFD.
std::string Summarize(std::string_view text) {
  std::string out;
  size_t runes = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(text, i, &width);
    if (runes == kSummaryCutRunes) cut = out.size();
    base::AppendRune(out, r);
    ++runes;
    i += width;
  }
  if (runes <= kSummaryRunes) return out;
  out.resize(cut);
  out += "...";
  return out;
}

std::string NodeSummary(const standard::Node& node) {
  if (!node.message) return {};
  for (const auto& block : node.message->content) {
    if (block.text && !block.text->text.empty()) return Summarize(block.text->text);
  }
  for (const auto& block : node.message->content) {
    if (block.reasoning && !block.reasoning->summary.empty()) {
      return Summarize(block.reasoning->summary);
    }
  }
  return {};
}

}  // namespace

standard::SessionTreeView BuildTreeView(
    const standard::SessionID& session_id, const std::map<standard::NodeID, standard::Node>& nodes,
    const std::map<standard::BranchID, standard::BranchRef>& branches) {
  standard::SessionTreeView view;
  view.session_id = session_id;
  view.nodes.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {
    view.nodes.push_back(standard::SessionTreeNodeView{
        .id = node.id,
        .parent = node.parent,
        .turn_id = node.turn_id,
        .type = node.type,
        .summary = NodeSummary(node),
        .created_at = node.created_at,
    });
  }
  std::sort(view.nodes.begin(), view.nodes.end(),
            [](const standard::SessionTreeNodeView& a, const standard::SessionTreeNodeView& b) {
              return a.created_at < b.created_at;
            });
  view.branches.reserve(branches.size());
  for (const auto& [id, branch] : branches) view.branches.push_back(branch);
  std::sort(
      view.branches.begin(), view.branches.end(),
      [](const standard::BranchRef& a, const standard::BranchRef& b) { return a.name < b.name; });
  return view;
}

}  // namespace oru::store::session
