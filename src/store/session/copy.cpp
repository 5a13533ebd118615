// New sessions made from existing histories: clones up to a node, forks whose tool calls stay
// answered, and rebuilds from exported events.
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "store/session/manager.h"

namespace oru::store::session {

namespace standard = foundation::standard;

namespace {

bool HasText(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
  });
}

std::vector<const standard::ToolCallContent*> ToolCalls(const standard::Node& node) {
  std::vector<const standard::ToolCallContent*> calls;
  if (!node.message) return calls;
  for (const auto& block : node.message->content) {
    if (block.type == standard::kContentToolCall && block.tool_call)
      calls.push_back(&*block.tool_call);
  }
  return calls;
}

bool hasToolCalls(const standard::Node& node) { return !ToolCalls(node).empty(); }

bool IsToolResult(const standard::Content& block) {
  return block.type == standard::kContentToolResult && block.tool_result.has_value();
}

// Whether some node after position i answers the call.
bool hasResultAfter(const std::vector<standard::Node>& nodes, size_t i,
                    const std::string& call_id) {
  for (size_t j = i + 1; j < nodes.size(); ++j) {
    if (!nodes[j].message) continue;
    for (const auto& block : nodes[j].message->content) {
      if (block.type == standard::kContentToolResult && block.tool_result &&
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

standard::EventEnvelope NodeEvent(const standard::SessionID& session, const standard::Node& node) {
  auto event = newDurableEvent(session, standard::EventKind::kNodeCreated, node.created_at,
                               JsonPayload(node));
  event.turn_id = node.turn_id;
  event.cycle_id = node.cycle_id;
  return event;
}

standard::EventEnvelope OriginEvent(const standard::SessionID& session,
                                    const standard::SessionID& origin_session,
                                    const standard::NodeID& origin_node, base::TimePoint at) {
  nlohmann::json payload = {{"origin_session_id", origin_session.String()},
                            {"origin_node_id", origin_node.String()}};
  return newDurableEvent(session, standard::EventKind::kSessionCopied, at,
                         base::RawJson::FromJson(payload));
}

}  // namespace

std::vector<standard::Node> completedTurnPrefix(const std::vector<standard::Node>& nodes,
                                                const standard::TurnID& turn) {
  std::vector<standard::Node> out;
  for (const auto& node : nodes) {
    if (node.turn_id == turn) break;
    out.push_back(node);
  }
  return out;
}

std::pair<std::vector<standard::Node>, standard::NodeID> alignedForkPrefix(
    const std::vector<standard::Node>& nodes, const standard::TurnID& turn) {
  std::optional<size_t> cut;
  if (!turn.Empty()) {
    for (size_t i = nodes.size(); i-- > 0;) {
      const auto& node = nodes[i];
      if (node.turn_id == turn && node.type == standard::kNodeAssistantMessage &&
          hasToolCalls(node)) {
        cut = i;
        break;
      }
    }
  }
  if (!cut) {
    std::vector<standard::Node> kept = turn.Empty() ? nodes : completedTurnPrefix(nodes, turn);
    standard::NodeID last = kept.empty() ? standard::NodeID() : kept.back().id;
    return {std::move(kept), std::move(last)};
  }

  std::vector<standard::Node> kept;
  std::unordered_set<std::string> open;
  for (size_t i = 0; i <= *cut; ++i) {
    standard::Node copy = nodes[i].Clone();
    if (copy.type == standard::kNodeAssistantMessage) {
      open.clear();
      for (const auto* call : ToolCalls(copy)) open.insert(call->id);
      kept.push_back(std::move(copy));
    } else if (copy.type == standard::kNodeToolResult) {
      if (!copy.message) continue;
      std::vector<standard::Content> items;
      for (auto& block : copy.message->content) {
        if (IsToolResult(block)) {
          // Each call is answered once, and only when its assistant message survives.
          if (open.erase(block.tool_result->tool_call_id) == 0) continue;
        }
        items.push_back(std::move(block));
      }
      if (items.empty()) continue;
      standard::Message message;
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

  std::vector<standard::Node> paired;
  // Calls of dropped assistant messages: their answers must go too, or the model would see
  // results without calls.
  std::unordered_set<std::string> dropped_calls;
  for (size_t i = 0; i < kept.size(); ++i) {
    standard::Node& node = kept[i];
    bool last = i + 1 == kept.size();
    if (node.type == standard::kNodeAssistantMessage && node.message && !last) {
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
    if (node.type == standard::kNodeToolResult && node.message && !dropped_calls.empty()) {
      auto& items = node.message->content;
      std::erase_if(items, [&](const standard::Content& c) {
        return IsToolResult(c) && dropped_calls.contains(c.tool_result->tool_call_id);
      });
      if (items.empty()) continue;
    }
    paired.push_back(node);
  }
  for (size_t i = 0; i < paired.size(); ++i) {
    paired[i].parent = i == 0 ? standard::NodeID() : paired[i - 1].id;
  }
  standard::NodeID last = paired.empty() ? standard::NodeID() : paired.back().id;
  return {std::move(paired), std::move(last)};
}

std::optional<standard::Node> placeholderNode(std::string_view text, const standard::Node& last) {
  auto calls = ToolCalls(last);
  if (calls.empty()) return std::nullopt;
  std::vector<standard::Content> results;
  for (const auto* call : calls) {
    results.push_back(standard::NewToolResultContent(call->id, call->name,
                                                     {standard::NewTextContent(std::string(text))},
                                                     false, std::nullopt, call->index));
  }
  base::TimePoint now = base::Now();
  standard::Node node;
  node.id = standard::NodeID(generateID("node_"));
  node.parent = last.id;
  node.turn_id = last.turn_id;
  node.cycle_id = last.cycle_id;
  node.type = standard::kNodeToolResult;
  node.created_at = now;
  standard::Message message;
  message.id = standard::MessageID(generateID("msg_"));
  message.role = standard::kRoleTool;
  message.content = std::move(results);
  message.created_at = now;
  node.message = std::move(message);
  return node;
}

base::Result<HandlePtr> Manager::CloneSession(const base::Context& ctx,
                                              const standard::SessionID& source,
                                              const standard::NodeID& target,
                                              std::string_view title) {
  return cloneSession(ctx, source, target, title, standard::SessionID());
}

base::Result<HandlePtr> Manager::CloneSessionWithParent(const base::Context& ctx,
                                                        const standard::SessionID& source,
                                                        const standard::NodeID& target,
                                                        std::string_view title,
                                                        const standard::SessionID& parent) {
  return cloneSession(ctx, source, target, title, parent);
}

base::Result<HandlePtr> Manager::cloneSession(const base::Context& ctx,
                                              const standard::SessionID& source,
                                              const standard::NodeID& target,
                                              std::string_view title,
                                              const standard::SessionID& parent) {
  HandlePtr src = ORU_TRY(OpenSessionContext(ctx, source));
  const SessionHandle::CopySource state = src->copySource(false);
  standard::NodeID end = target.Empty() ? state.head : target;
  std::vector<standard::Node> path = src->Tree()->VisiblePath(end);
  if (!end.Empty() && path.empty()) {
    return base::Errorf("target node {} is not in session {}", end, source);
  }
  if (target.Empty() && !state.turn_id.Empty()) {
    path = completedTurnPrefix(path, state.turn_id);
    end = path.empty() ? standard::NodeID() : path.back().id;
  }
  std::string name;
  if (HasText(title)) {
    name = std::string(title);
  } else if (std::string trimmed(base::ascii::TrimSpace(state.session.title)); !trimmed.empty()) {
    name = trimmed + " (copy)";
  } else {
    name = "Cloned session";
  }
  return createSessionAtomic(ctx, name, parent, source, end, path, {}, state.model, true);
}

base::Result<HandlePtr> Manager::ForkAligned(const base::Context& ctx,
                                             const standard::SessionID& source,
                                             std::string_view title,
                                             const standard::SessionID& parent,
                                             const ForkSpec& spec) {
  HandlePtr src = ORU_TRY(OpenSessionContext(ctx, source));
  const SessionHandle::CopySource state = src->copySource(true);
  const standard::NodeID& head = state.head;
  if (head.Empty()) return base::Errorf("session {} has no branch head to fork", source);
  std::vector<standard::Node> window = src->Tree()->VisiblePath(head);
  if (!spec.Target.Empty()) {
    auto it = std::find_if(window.begin(), window.end(),
                           [&](const standard::Node& n) { return n.id == spec.Target; });
    if (it == window.end()) {
      return base::Errorf("target node {} is not in session {}", spec.Target, source);
    }
    window.erase(window.begin(), it);
  }
  std::vector<standard::Node> nodes;
  standard::NodeID end;
  if (spec.Legacy) {
    nodes = state.turn_id.Empty() ? window : completedTurnPrefix(window, state.turn_id);
    end = nodes.empty() ? standard::NodeID() : nodes.back().id;
  } else {
    std::tie(nodes, end) = alignedForkPrefix(window, state.turn_id);
  }
  if (nodes.empty()) return base::Errorf("session {} has no history to fork yet", source);
  // A window that starts below the root keeps a first node whose parent stays behind: it
  // becomes the copy's root.
  nodes.front().parent = standard::NodeID();
  if (!spec.Legacy) {
    if (auto placeholder = placeholderNode(spec.Placeholder, nodes.back())) {
      nodes.push_back(std::move(*placeholder));
    }
  }
  std::unordered_set<standard::NodeID> copied;
  for (const auto& node : nodes) copied.insert(node.id);
  std::vector<standard::Compaction> compactions;
  for (const auto& compaction : state.compactions) {
    if (!copied.contains(compaction.through)) continue;
    standard::Compaction copy = compaction.Clone();
    copy.session_id = standard::SessionID();
    copy.branch_id = standard::BranchID();
    compactions.push_back(std::move(copy));
  }
  std::string name = HasText(title) ? std::string(title) : std::string("Fork");
  return createSessionAtomic(ctx, name, parent, source, end, nodes, compactions, state.model);
}

base::Result<HandlePtr> Manager::createSessionAtomic(
    const base::Context& ctx, std::string_view title, const standard::SessionID& parent,
    const standard::SessionID& origin_session, const standard::NodeID& origin_node,
    const std::vector<standard::Node>& nodes, const std::vector<standard::Compaction>& compactions,
    const std::optional<standard::Model>& model, bool nodes_unchanged) {
  base::TimePoint now = base::Now();
  standard::SessionID id(generateID("ses_"));
  // A private bus until registration: nobody sees the copy's events live.
  auto handle = std::make_shared<SessionHandle>(id, store_, NewConversationTree(), NewEventBus(),
                                                artifactsFor(id), false, now);
  handle->use_lock_ = ORU_TRY(useLock(ctx, id));
  standard::Session header;
  header.id = id;
  header.title = std::string(title);
  header.parent_session = parent.String();
  header.delegation_depth = childDepthOf(ctx, parent);
  header.created_at = now;
  standard::BranchRef main;
  main.id = standard::BranchID(standard::kMainBranch);
  main.name = std::string(standard::kMainBranch);
  main.created_at = now;

  std::vector<standard::EventEnvelope> head;
  head.push_back(
      newDurableEvent(id, standard::EventKind::kSessionCreated, now, JsonPayload(header)));
  head.push_back(newDurableEvent(id, standard::EventKind::kBranchCreated, now, JsonPayload(main)));
  if (!origin_session.Empty() || !origin_node.Empty()) {
    head.push_back(OriginEvent(id, origin_session, origin_node, now));
  }
  std::vector<standard::EventEnvelope> tail;
  for (const auto& compaction : compactions) {
    tail.push_back(
        newDurableEvent(id, standard::EventKind::kCompactionCreated, now, JsonPayload(compaction)));
  }
  if (model) {
    tail.push_back(
        newDurableEvent(id, standard::EventKind::kModelSwitched, now, JsonPayload(*model)));
  }
  // The node events are made as the store writes them, so a long copy never holds all their
  // payloads at once; the whole copy is still one transaction, and a copy whose nodes the tree
  // would refuse (a first node naming a parent outside the copy) is refused unstored.
  // Nodes taken over as they are keep their events' payloads byte for byte: the store copies
  // them instead of having each node encoded again.
  const bool copy_payloads = nodes_unchanged && store_->CopiesNodeEvents();
  const size_t first_node = head.size();
  const size_t first_tail = first_node + nodes.size();
  auto event_at = [&](size_t i) {
    if (i < first_node) return head[i];
    if (i < first_tail) {
      const standard::Node& node = nodes[i - first_node];
      if (!copy_payloads) return NodeEvent(id, node);
      auto event = newDurableEvent(id, standard::EventKind::kNodeCreated, node.created_at, {});
      event.node_id = node.id;
      event.turn_id = node.turn_id;
      event.cycle_id = node.cycle_id;
      return event;
    }
    return tail[i - first_tail];
  };
  auto node_at = [&](size_t i) -> const standard::Node* {
    return i >= first_node && i < first_tail ? &nodes[i - first_node] : nullptr;
  };
  ORU_TRY(handle->WithWriteLock([&](const SessionHandle::WriteLock& held) {
    return handle->appendStream(held, ctx, first_tail + tail.size(), event_at, node_at,
                                copy_payloads ? origin_session : standard::SessionID());
  }));

  std::unique_lock lock(mu_);
  handle->event_bus_ = durableBusLocked(TableLock(*this, lock), id);
  open_handles_[id] = handle;
  return handle;
}

base::Result<HandlePtr> Manager::ImportEvents(const base::Context& ctx, std::string_view title,
                                              const std::vector<standard::EventEnvelope>& events) {
  standard::SessionState state;
  auto tree = NewConversationTree();
  Reducer reducer;
  for (const auto& event : events) {
    if (auto applied = reducer.Apply(state, event); !applied) {
      return base::Errorf("reduce imported event {}: {}", event.id, applied.error());
    }
    if (standard::IsEventKind(event, standard::EventKind::kNodeCreated)) {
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
  standard::NodeID head;
  if (auto it = state.branches.find(state.active_branch); it != state.branches.end()) {
    head = it->second.head;
  }
  std::vector<standard::Node> nodes = tree->VisiblePath(head);
  if (nodes.empty() && !state.nodes.empty()) {
    // Every node by creation time, each after its parent whatever the times say.
    std::vector<const standard::Node*> order;
    for (const auto& [id, node] : state.nodes) order.push_back(&node);
    std::stable_sort(order.begin(), order.end(),
                     [](const standard::Node* a, const standard::Node* b) {
                       return a->created_at < b->created_at;
                     });
    std::unordered_set<standard::NodeID> emitted;
    for (const standard::Node* node : order) {
      std::vector<const standard::Node*> chain;  // the node, then its ancestors not yet emitted
      for (const standard::Node* at = node; at != nullptr && emitted.insert(at->id).second;) {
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
