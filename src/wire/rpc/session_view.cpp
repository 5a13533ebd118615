#include "wire/rpc/session_view.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/message.h"
#include "wire/piwire/mappers.h"

namespace oru::wire::rpc {
namespace {

using standard::EventKind;

}  // namespace

std::optional<piwire::AgentMessage> PiMessageFromNode(const standard::Node& node,
                                                      const standard::Model& model,
                                                      bool has_model) {
  auto message = piwire::NodeToAgentMessage(node);
  if (message && message->role == piwire::kRoleAssistant && has_model) {
    message->api = model.protocol_id.String();
    message->provider = model.ref.provider_id.String();
    message->model = model.ref.model_id.String();
  }
  return message;
}

SessionView::SessionView(standard::SessionID id, std::shared_ptr<SessionSource> source)
    : id_(std::move(id)), source_(std::move(source)) {}

base::Result<void> SessionView::RebuildEntries(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  entries_.clear();
  entry_idx_.clear();
  return source_->VisitEventsAfter(ctx, 0, [this](const standard::EventEnvelope& env) {
    (void)AppendEntryLocked(env);
    return base::Result<void>();
  });
}

std::optional<std::string> SessionView::LastMessageEntryIDLocked() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->entry.type == "message") return it->id;
  }
  return std::nullopt;
}

std::optional<piwire::SessionEntry> SessionView::AppendEntryLocked(
    const standard::EventEnvelope& env) {
  auto kind = standard::EventKindOf(env);
  if (!kind) return std::nullopt;
  piwire::SessionEntry e{.timestamp = piwire::FormatTimestamp(env.timestamp)};
  switch (*kind) {
    case EventKind::kNodeCreated: {
      standard::Node node;
      if (!env.payload.Empty()) {
        auto decoded = piwire::DecodeEventPayload<standard::Node>(env);
        if (!decoded) return std::nullopt;
        node = std::move(*decoded);
      }
      if (node.id.Empty()) return std::nullopt;
      auto message = PiMessageFromNode(node, model_, has_model_);
      if (!message) return std::nullopt;
      e.type = "message";
      e.id = node.id.String();
      if (!node.parent.Empty()) e.parent_id = node.parent.String();
      e.message = std::move(message);
      break;
    }
    case EventKind::kModelSwitched: {
      auto model = piwire::DecodeEventPayload<standard::Model>(env);
      if (!model || model->ref.model_id.Empty()) return std::nullopt;
      e.type = "model_change";
      e.id = env.id.String();
      e.parent_id = LastMessageEntryIDLocked();
      e.provider = model->ref.provider_id.String();
      e.model_id = model->ref.model_id.String();
      break;
    }
    case EventKind::kSessionRenamed: {
      e.type = "session_info";
      e.id = env.id.String();
      e.parent_id = LastMessageEntryIDLocked();
      if (auto j = env.payload.Parse(); j && j->is_object()) {
        if (auto it = j->find("title"); it != j->end() && it->is_string()) {
          e.name = it->get<std::string>();
        }
      }
      break;
    }
    case EventKind::kCompactionCreated: {
      auto c = piwire::DecodeEventPayload<standard::Compaction>(env);
      if (!c) return std::nullopt;
      e.type = "compaction";
      e.id = env.id.String();
      e.parent_id = LastMessageEntryIDLocked();
      e.summary = c->summary;
      e.first_kept_entry_id = c->from.String();
      e.tokens_before = c->token_before;
      e.usage = piwire::MapUsage(c->usage);
      break;
    }
    default: return std::nullopt;
  }
  // A shell record is projected when it is stored and again when its event comes back on the
  // live stream; one entry per id keeps it from being listed twice.
  if (auto it = entry_idx_.find(e.id); it != entry_idx_.end()) {
    entries_[it->second].entry = e;
    return std::nullopt;
  }
  entry_idx_[e.id] = entries_.size();
  entries_.push_back(Entry{e.id, env.seq, e});
  return e;
}

std::optional<piwire::SessionEntry> SessionView::ProjectEntry(const standard::EventEnvelope& env) {
  std::lock_guard lk(mu_);
  return AppendEntryLocked(env);
}

std::vector<standard::Node> SessionView::VisibleChain() {
  standard::NodeID head = source_->ActiveBranch().head;
  standard::SessionState state = source_->State();
  std::vector<standard::Node> chain;
  for (standard::NodeID at = head; !at.Empty();) {
    auto it = state.nodes.find(at);
    if (it == state.nodes.end()) break;
    chain.push_back(it->second);
    // A cycle in a damaged tree must not loop forever.
    if (it->second.parent == at || chain.size() > state.nodes.size()) break;
    at = it->second.parent;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::optional<std::string> SessionView::LastAssistantText() {
  auto chain = VisibleChain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!it->message || it->message->role != standard::kRoleAssistant) continue;
    std::string text;
    for (const auto& block : it->message->content) {
      if (block.text) text += block.text->text;
    }
    if (it->stop_reason == standard::kStopReasonCancelled && text.empty()) continue;
    std::string trimmed(base::ascii::TrimSpace(text));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::vector<piwire::AgentMessage> SessionView::Messages() {
  auto [model, has_model] = CurrentModelSnapshot();
  std::vector<piwire::AgentMessage> out;
  for (const auto& node : VisibleChain()) {
    if (auto m = PiMessageFromNode(node, model, has_model)) out.push_back(std::move(*m));
  }
  return out;
}

int64_t SessionView::MessageCount() { return static_cast<int64_t>(Messages().size()); }

std::vector<piwire::ForkMessage> SessionView::ForkMessages() {
  std::vector<piwire::ForkMessage> out;
  for (const auto& node : VisibleChain()) {
    if (!node.message || node.message->role != standard::kRoleUser) continue;
    if (piwire::HasBashMeta(*node.message)) continue;
    std::string text = piwire::NodeText(node.message->content);
    if (!text.empty()) out.push_back({node.id.String(), std::move(text)});
  }
  return out;
}

std::optional<std::string> SessionView::LeafID() {
  auto head = source_->ActiveBranch().head;
  if (head.Empty()) return std::nullopt;
  return head.String();
}

base::Result<SessionView::Entries> SessionView::EntriesFor(const std::string& since) {
  Entries out;
  {
    std::lock_guard lk(mu_);
    size_t start = 0;
    if (!since.empty()) {
      auto it = entry_idx_.find(since);
      if (it == entry_idx_.end()) return base::Errorf("Entry not found: {}", since);
      start = it->second + 1;
    }
    for (size_t i = start; i < entries_.size(); ++i) out.entries.push_back(entries_[i].entry);
  }
  out.leaf_id = LeafID();
  return out;
}

SessionView::Tree SessionView::EntryTree() {
  std::vector<piwire::SessionEntry> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_) list.push_back(e.entry);
  }
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < list.size(); ++i) index[list[i].id] = i;
  std::vector<std::vector<size_t>> children(list.size());
  std::vector<size_t> roots;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& parent = list[i].parent_id;
    auto it = parent ? index.find(*parent) : index.end();
    if (parent && it != index.end() && *parent != list[i].id && it->second != i) {
      children[it->second].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  std::function<piwire::SessionTreeNode(size_t, size_t)> build = [&](size_t i, size_t depth) {
    piwire::SessionTreeNode node{list[i], {}};
    if (depth <= list.size()) {
      for (size_t c : children[i]) node.children.push_back(build(c, depth + 1));
    }
    return node;
  };
  Tree tree;
  for (size_t r : roots) tree.roots.push_back(build(r, 0));
  tree.leaf_id = LeafID();
  return tree;
}

std::string SessionView::CompactionReason() {
  std::lock_guard lk(mu_);
  return compaction_reason_.empty() ? "manual" : compaction_reason_;
}

void SessionView::SetCompactionReason(std::string reason) {
  std::lock_guard lk(mu_);
  compaction_reason_ = std::move(reason);
}

standard::Model SessionView::CurrentModel() {
  std::lock_guard lk(mu_);
  return model_;
}

std::pair<standard::Model, bool> SessionView::CurrentModelSnapshot() {
  std::lock_guard lk(mu_);
  return {model_, has_model_};
}

void SessionView::TrackModel(const standard::Model& model) {
  std::lock_guard lk(mu_);
  model_ = model;
  has_model_ = !model.ref.model_id.Empty();
}

standard::RuntimeProjection SessionView::RuntimeProjection() {
  return source_->RuntimeProjection();
}

void SessionView::SetStreaming(bool streaming) {
  std::lock_guard lk(mu_);
  streaming_ = streaming;
}
bool SessionView::IsStreaming() {
  std::lock_guard lk(mu_);
  return streaming_;
}
void SessionView::SetCompacting(bool compacting) {
  std::lock_guard lk(mu_);
  compacting_ = compacting;
}
bool SessionView::IsCompacting() {
  std::lock_guard lk(mu_);
  return compacting_;
}

base::Result<void> SessionView::RecordBash(const piwire::BashExecutionMeta& meta,
                                           const std::string& output) {
  auto meta_text = piwire::Encode(meta);
  if (!meta_text) return meta_text.error();
  const standard::Time now = base::Now();
  const int64_t n =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  standard::Message message{.id = standard::MessageID(fmt::format("msg-bash-{}", n)),
                            .role = standard::kRoleTool,
                            .content = {standard::NewTextContent(base::ToValidUtf8(output))},
                            .created_at = now};
  message.provider_metadata[std::string(piwire::kBashMetaKey)] =
      base::RawJson::Unchecked(*meta_text);
  standard::Node node{.id = standard::NodeID(fmt::format("node-bash-{}", n)),
                      .parent = source_->ActiveBranch().head,
                      .type = standard::kNodeToolResult,
                      .message = std::move(message),
                      .created_at = now};
  standard::EventEnvelope env{.version = 1,
                              .id = standard::EventID(fmt::format("evt-bash-{}", n)),
                              .session_id = id_,
                              .type = standard::ToEventType(EventKind::kNodeCreated),
                              .durability = standard::kEventDurabilityDurable,
                              .timestamp = now,
                              .payload = base::RawJson::FromJson(node)};
  auto stored = source_->AppendCommittedEvent(base::Context::Background(), env);
  if (!stored) return stored.error();
  std::lock_guard lk(mu_);
  (void)AppendEntryLocked(*stored);
  return base::Ok();
}

}  // namespace oru::wire::rpc
