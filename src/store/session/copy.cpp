// New sessions made from existing histories: clones up to a node, forks whose tool calls stay
// answered, and rebuilds from exported events.
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "store/session/manager.h"

namespace oru::store::session {

namespace fs = foundation::standard;

namespace {

bool HasText(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
  });
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<const fs::ToolCallContent*> ToolCalls(const fs::Node& node) {
  std::vector<const fs::ToolCallContent*> calls;
  if (!node.message) return calls;
  for (const auto& block : node.message->content) {
    if (block.type == fs::kContentToolCall && block.tool_call) calls.push_back(&*block.tool_call);
  }
  return calls;
}

bool hasToolCalls(const fs::Node& node) { return !ToolCalls(node).empty(); }

bool IsToolResult(const fs::Content& block) {
  return block.type == fs::kContentToolResult && block.tool_result.has_value();
}

// Whether some node after position i answers the call.
bool hasResultAfter(const std::vector<fs::Node>& nodes, size_t i, const std::string& call_id) {
  for (size_t j = i + 1; j < nodes.size(); ++j) {
    if (!nodes[j].message) continue;
    for (const auto& block : nodes[j].message->content) {
      if (block.type == fs::kContentToolResult && block.tool_result &&
          block.tool_result->tool_call_id == call_id) {
        return true;
      }
    }
  }
  return false;
}

template <typename T>
base::RawJson JsonPayload(const T& value) {
  nlohmann::json j = value;
  return base::RawJson::FromJson(j);
}

fs::EventEnvelope NodeEvent(const fs::SessionID& session, const fs::Node& node) {
  auto event = newDurableEvent(session, fs::EventKind::kNodeCreated, node.created_at, JsonPayload(node));
  event.turn_id = node.turn_id;
  event.cycle_id = node.cycle_id;
  return event;
}

fs::EventEnvelope OriginEvent(const fs::SessionID& session, const fs::SessionID& origin_session,
                              const fs::NodeID& origin_node, base::TimePoint at) {
  nlohmann::json payload = {{"origin_session_id", origin_session.String()},
                            {"origin_node_id", origin_node.String()}};
  return newDurableEvent(session, fs::EventKind::kSessionCopied, at, base::RawJson::FromJson(payload));
}

}  // namespace

std::vector<fs::Node> completedTurnPrefix(const std::vector<fs::Node>& nodes,
                                          const fs::TurnID& turn) {
  std::vector<fs::Node> out;
  for (const auto& node : nodes) {
    if (node.turn_id == turn) break;
    out.push_back(node);
  }
  return out;
}

std::pair<std::vector<fs::Node>, fs::NodeID> alignedForkPrefix(const std::vector<fs::Node>& nodes,
                                                               const fs::TurnID& turn) {
  std::optional<size_t> cut;
  if (!turn.Empty()) {
    for (size_t i = nodes.size(); i-- > 0;) {
      const auto& node = nodes[i];
      if (node.turn_id == turn && node.type == fs::kNodeAssistantMessage && hasToolCalls(node)) {
        cut = i;
        break;
      }
    }
  }
  if (!cut) {
    std::vector<fs::Node> kept = turn.Empty() ? nodes : completedTurnPrefix(nodes, turn);
    fs::NodeID last = kept.empty() ? fs::NodeID() : kept.back().id;
    return {std::move(kept), std::move(last)};
  }

  std::vector<fs::Node> kept;
  std::unordered_set<std::string> open;
  for (size_t i = 0; i <= *cut; ++i) {
    fs::Node copy = nodes[i].Clone();
    if (copy.type == fs::kNodeAssistantMessage) {
      open.clear();
      for (const auto* call : ToolCalls(copy)) open.insert(call->id);
      kept.push_back(std::move(copy));
    } else if (copy.type == fs::kNodeToolResult) {
      if (!copy.message) continue;
      std::vector<fs::Content> items;
      for (auto& block : copy.message->content) {
        if (IsToolResult(block)) {
          // Each call is answered once, and only when its assistant message survives.
          if (open.erase(block.tool_result->tool_call_id) == 0) continue;
        }
        items.push_back(std::move(block));
      }
      if (items.empty()) continue;
      fs::Message message;
      message.id = copy.message->id;
      message.role = copy.message->role;
      message.created_at = copy.message->created_at;
      message.transient = copy.message->transient;
      message.content = std::move(items);
      copy.message = std::move(message);
      kept.push_back(std::move(copy));
    } else {
      kept.push_back(std::move(copy));
    }
  }

  std::vector<fs::Node> paired;
  // Calls of dropped assistant messages: their answers must go too, or the model would see
  // results without calls.
  std::unordered_set<std::string> dropped_calls;
  for (size_t i = 0; i < kept.size(); ++i) {
    fs::Node& node = kept[i];
    bool last = i + 1 == kept.size();
    if (node.type == fs::kNodeAssistantMessage && node.message && !last) {
      bool answered = true;
      for (const auto* call : ToolCalls(node)) {
        if (!hasResultAfter(kept, i, call->id)) {
          answered = false;
          break;
        }
      }
      if (!answered) {
        for (const auto* call : ToolCalls(node)) dropped_calls.insert(call->id);
        continue;
      }
    }
    if (node.type == fs::kNodeToolResult && node.message && !dropped_calls.empty()) {
      auto& items = node.message->content;
      std::erase_if(items, [&](const fs::Content& c) {
        return IsToolResult(c) && dropped_calls.contains(c.tool_result->tool_call_id);
      });
      if (items.empty()) continue;
    }
    paired.push_back(node);
  }
  for (size_t i = 0; i < paired.size(); ++i) {
    paired[i].parent = i == 0 ? fs::NodeID() : paired[i - 1].id;
  }
  fs::NodeID last = paired.empty() ? fs::NodeID() : paired.back().id;
  return {std::move(paired), std::move(last)};
}

std::optional<fs::Node> placeholderNode(std::string_view text, const fs::Node& last) {
  auto calls = ToolCalls(last);
  if (calls.empty()) return std::nullopt;
  std::vector<fs::Content> results;
  for (const auto* call : calls) {
    results.push_back(fs::NewToolResultContent(call->id, call->name,
                                               {fs::NewTextContent(std::string(text))}, false,
                                               std::nullopt, call->index));
  }
  base::TimePoint now = base::Now();
  fs::Node node;
  node.id = fs::NodeID(generateID("node_"));
  node.parent = last.id;
  node.turn_id = last.turn_id;
  node.cycle_id = last.cycle_id;
  node.type = fs::kNodeToolResult;
  node.created_at = now;
  fs::Message message;
  message.id = fs::MessageID(generateID("msg_"));
  message.role = fs::kRoleTool;
  message.content = std::move(results);
  message.created_at = now;
  node.message = std::move(message);
  return node;
}

base::Result<HandlePtr> Manager::CloneSession(const base::Context& ctx, const fs::SessionID& source,
                                              const fs::NodeID& target, std::string_view title) {
  return cloneSession(ctx, source, target, title, fs::SessionID());
}

base::Result<HandlePtr> Manager::CloneSessionWithParent(const base::Context& ctx,
                                                        const fs::SessionID& source,
                                                        const fs::NodeID& target,
                                                        std::string_view title,
                                                        const fs::SessionID& parent) {
  return cloneSession(ctx, source, target, title, parent);
}

base::Result<HandlePtr> Manager::cloneSession(const base::Context& ctx, const fs::SessionID& source,
                                              const fs::NodeID& target, std::string_view title,
                                              const fs::SessionID& parent) {
  HandlePtr src = ORU_TRY(OpenSessionContext(ctx, source));
  const SessionHandle::CopySource state = src->copySource(false);
  fs::NodeID end = target.Empty() ? state.head : target;
  std::vector<fs::Node> path = src->Tree()->VisiblePath(end);
  if (!end.Empty() && path.empty()) {
    return base::Errorf("target node {} is not in session {}", end, source);
  }
  if (target.Empty() && !state.turn_id.Empty()) {
    path = completedTurnPrefix(path, state.turn_id);
    end = path.empty() ? fs::NodeID() : path.back().id;
  }
  std::string name;
  if (HasText(title)) {
    name = std::string(title);
  } else if (std::string trimmed = TrimSpace(state.session.title); !trimmed.empty()) {
    name = trimmed + " (copy)";
  } else {
    name = "Cloned session";
  }
  return createSessionAtomic(ctx, name, parent, source, end, path, {}, state.model);
}

base::Result<HandlePtr> Manager::ForkAligned(const base::Context& ctx, const fs::SessionID& source,
                                             std::string_view title, const fs::SessionID& parent,
                                             const ForkSpec& spec) {
  HandlePtr src = ORU_TRY(OpenSessionContext(ctx, source));
  const SessionHandle::CopySource state = src->copySource(true);
  const fs::NodeID& head = state.head;
  if (head.Empty()) return base::Errorf("session {} has no branch head to fork", source);
  std::vector<fs::Node> window = src->Tree()->VisiblePath(head);
  if (!spec.Target.Empty()) {
    auto it = std::find_if(window.begin(), window.end(),
                           [&](const fs::Node& n) { return n.id == spec.Target; });
    if (it == window.end()) {
      return base::Errorf("target node {} is not in session {}", spec.Target, source);
    }
    window.erase(window.begin(), it);
  }
  std::vector<fs::Node> nodes;
  fs::NodeID end;
  if (spec.Legacy) {
    nodes = state.turn_id.Empty() ? window : completedTurnPrefix(window, state.turn_id);
    end = nodes.empty() ? fs::NodeID() : nodes.back().id;
  } else {
    std::tie(nodes, end) = alignedForkPrefix(window, state.turn_id);
  }
  if (nodes.empty()) return base::Errorf("session {} has no history to fork yet", source);
  // A window that starts below the root keeps a first node whose parent stays behind: it
  // becomes the copy's root.
  nodes.front().parent = fs::NodeID();
  if (!spec.Legacy) {
    if (auto placeholder = placeholderNode(spec.Placeholder, nodes.back())) {
      nodes.push_back(std::move(*placeholder));
    }
  }
  std::unordered_set<fs::NodeID> copied;
  for (const auto& node : nodes) copied.insert(node.id);
  std::vector<fs::Compaction> compactions;
  for (const auto& compaction : state.compactions) {
    if (!copied.contains(compaction.through)) continue;
    fs::Compaction copy = compaction.Clone();
    copy.session_id = fs::SessionID();
    copy.branch_id = fs::BranchID();
    compactions.push_back(std::move(copy));
  }
  std::string name = HasText(title) ? std::string(title) : std::string("Fork");
  return createSessionAtomic(ctx, name, parent, source, end, nodes, compactions, state.model);
}

base::Result<HandlePtr> Manager::createSessionAtomic(
    const base::Context& ctx, std::string_view title, const fs::SessionID& parent,
    const fs::SessionID& origin_session, const fs::NodeID& origin_node,
    const std::vector<fs::Node>& nodes, const std::vector<fs::Compaction>& compactions,
    const std::optional<fs::Model>& model) {
  base::TimePoint now = base::Now();
  fs::SessionID id(generateID("ses_"));
  // A private bus until registration: nobody sees the copy's events live.
  auto handle = std::make_shared<SessionHandle>(id, store_, NewConversationTree(), NewEventBus(),
                                                artifactsFor(id), false, now);
  handle->use_lock_ = ORU_TRY(useLock(ctx, id));
  fs::Session header;
  header.id = id;
  header.title = std::string(title);
  header.parent_session = parent.String();
  header.delegation_depth = childDepthOf(ctx, parent);
  header.created_at = now;
  fs::BranchRef main;
  main.id = fs::BranchID(fs::kMainBranch);
  main.name = std::string(fs::kMainBranch);
  main.created_at = now;

  std::vector<fs::EventEnvelope> events;
  events.push_back(newDurableEvent(id, fs::EventKind::kSessionCreated, now, JsonPayload(header)));
  events.push_back(newDurableEvent(id, fs::EventKind::kBranchCreated, now, JsonPayload(main)));
  if (!origin_session.Empty() || !origin_node.Empty()) {
    events.push_back(OriginEvent(id, origin_session, origin_node, now));
  }
  for (const auto& node : nodes) events.push_back(NodeEvent(id, node));
  for (const auto& compaction : compactions) {
    events.push_back(newDurableEvent(id, fs::EventKind::kCompactionCreated, now, JsonPayload(compaction)));
  }
  if (model) events.push_back(newDurableEvent(id, fs::EventKind::kModelSwitched, now, JsonPayload(*model)));
  // appendEvents folds the batch on a scratch state first, so a copy whose nodes the tree
  // would refuse (a first node naming a parent outside the copy) is refused unstored.
  ORU_TRY(handle->WithWriteLock([&](const SessionHandle::WriteLock& held) {
    return handle->appendEvents(held, ctx, std::move(events));
  }));

  std::unique_lock lock(mu_);
  handle->event_bus_ = durableBusLocked(TableLock(*this, lock), id);
  open_handles_[id] = handle;
  return handle;
}

base::Result<HandlePtr> Manager::ImportEvents(const base::Context& ctx, std::string_view title,
                                              const std::vector<fs::EventEnvelope>& events) {
  fs::SessionState state;
  auto tree = NewConversationTree();
  Reducer reducer;
  for (const auto& event : events) {
    if (auto applied = reducer.Apply(state, event); !applied) {
      return base::Errorf("reduce imported event {}: {}", event.id, applied.error());
    }
    if (fs::IsEventKind(event, fs::EventKind::kNodeCreated)) {
      auto node = Reducer::DecodeNode(event.payload);
      if (node && !node->id.Empty()) {
        if (auto added = tree->AddNode(*node); !added) {
          return base::Errorf("rebuild imported tree: {}", added.error());
        }
      }
    }
  }
  std::string name = !title.empty()                 ? std::string(title)
                     : !state.session.title.empty() ? state.session.title
                                                    : std::string("Imported session");
  fs::NodeID head;
  if (auto it = state.branches.find(state.active_branch); it != state.branches.end()) {
    head = it->second.head;
  }
  std::vector<fs::Node> nodes = tree->VisiblePath(head);
  if (nodes.empty() && !state.nodes.empty()) {
    // Every node by creation time, each after its parent whatever the times say.
    std::vector<const fs::Node*> order;
    for (const auto& [id, node] : state.nodes) order.push_back(&node);
    std::stable_sort(order.begin(), order.end(), [](const fs::Node* a, const fs::Node* b) {
      return a->created_at < b->created_at;
    });
    std::unordered_set<fs::NodeID> emitted;
    for (const fs::Node* node : order) {
      std::vector<const fs::Node*> chain;  // the node, then its ancestors not yet emitted
      for (const fs::Node* at = node; at != nullptr && emitted.insert(at->id).second;) {
        chain.push_back(at);
        auto parent = state.nodes.find(at->parent);
        at = parent == state.nodes.end() ? nullptr : &parent->second;
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) nodes.push_back(**it);
    }
  }

  HandlePtr handle = ORU_TRY(CreateSession(ctx, name));
  // appendSessionOrigin
  ORU_TRY(handle->AppendEvent(ctx, OriginEvent(handle->ID(), state.session.id, head, base::Now())));
  // appendCopiedNodes
  for (const auto& node : nodes) ORU_TRY(handle->AppendEvent(ctx, NodeEvent(handle->ID(), node)));
  return handle;
}

}  // namespace oru::store::session
