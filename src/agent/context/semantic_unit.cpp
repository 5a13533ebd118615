#include "agent/context/semantic_unit.h"

#include <fmt/format.h>

#include "agent/context/estimator.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::agent::context {

namespace {

struct OpenBatch {
  int open = 0;
  int64_t tokens = 0;
  CostList message_costs;
  MessageList messages;
  NodeIDList node_ids;
  std::vector<const sd::ToolCallContent*> order;
  std::vector<bool> answered;
};

sd::Message SyntheticResult(const sd::ToolCallContent& call, size_t i, sd::Time created_at) {
  sd::Message m;
  m.id = sd::MessageID(fmt::format("msg-orphan-{}-{}", call.id, i));
  m.role = sd::kRoleTool;
  m.content = {sd::NewToolResultContent(call.id, call.name,
                                        {sd::NewTextContent(std::string(kInterruptedToolResult))},
                                        true, std::nullopt, call.index)};
  m.created_at = created_at;
  return m;
}

void CloseBatch(std::optional<OpenBatch>& batch, std::vector<SemanticUnit>& units) {
  if (!batch) return;
  sd::Time created = batch->messages.front()->created_at;
  for (size_t i = 0; i < batch->order.size(); ++i) {
    const auto* call = batch->order[i];
    if (call->id.empty() || batch->answered[i]) continue;
    auto msg = OwnMessage(SyntheticResult(*call, i, created));
    MessageCost cost = CostOf(*msg);
    batch->tokens += cost.tokens;
    batch->message_costs.push_back(cost);
    batch->messages.push_back(std::move(msg));
  }
  units.push_back(SemanticUnit{kUnitToolCallBatch, std::move(batch->messages), batch->tokens,
                               std::move(batch->node_ids), std::move(batch->message_costs)});
  batch.reset();
}

sd::Message UnpairedToolResultMessage(const sd::Message& m) {
  sd::Message out;
  out.id = m.id;
  out.role = sd::kRoleSystem;
  out.created_at = m.created_at;
  out.transient = m.transient;
  out.provider_metadata = m.provider_metadata;
  std::string name, call_id;
  for (const auto& c : m.content) {
    if (c.tool_result) {
      name = c.tool_result->name;
      call_id = c.tool_result->tool_call_id;
      break;
    }
  }
  std::string header(kOrphanEvidenceHeader);
  if (!name.empty() || !call_id.empty()) {
    header = fmt::format("{} [tool={} call_id={}]", header, name, call_id);
  }
  std::string body = ContentText(m.content);
  if (body.empty()) body = "(the result carried no readable text)";
  out.content = {sd::NewTextContent(base::ToValidUtf8(header + "\n" + body))};
  return out;
}

bool HasToolCallType(const sd::Message& m) {
  for (const auto& c : m.content) {
    if (Same(c.type, sd::kContentToolCall)) return true;
  }
  return false;
}

}  // namespace

NodeList ListNodes(const std::vector<sd::Node>& nodes) {
  NodeList out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(&n);
  return out;
}

std::vector<SemanticUnit> GroupIntoSemanticUnits(const std::vector<sd::Node>& nodes) {
  return GroupIntoSemanticUnits(ListNodes(nodes));
}

namespace {

// The sizes of everything an estimate reads, folded into one number.
uint64_t Signature(const sd::Message& m) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ULL;
  };
  auto parts = [&](const std::vector<sd::Content>& list, auto& self) -> void {
    mix(list.size());
    for (const auto& c : list) {
      mix(c.type.String().size());
      mix(c.type.String().empty() ? 0 : static_cast<unsigned char>(c.type.String()[0]));
      if (c.text) mix(c.text->text.size() + 1);
      if (c.reasoning) mix(c.reasoning->summary.size() + 2);
      if (c.tool_call)
        mix((c.tool_call->name.size() << 20) + c.tool_call->arguments.Bytes().size() + 3);
      if (c.tool_result) self(c.tool_result->content, self);
      if (c.image || c.video || c.audio || c.file) mix(5);
    }
  };
  mix(m.role.String().size());
  parts(m.content, parts);
  return h;
}

}  // namespace

// One hash of the id picks the shard and the entry; the id kept in the entry settles it.
std::pair<MessageCostCache::Shard*, uint64_t> MessageCostCache::Locate(const sd::Node& node) const {
  uint64_t h = std::hash<std::string_view>{}(node.id.String());
  return {&shards_[h % kShards], h};
}

std::optional<MessageCost> MessageCostCache::Find(const sd::Node& node) const {
  if (!node.message || node.id.Empty()) return std::nullopt;
  auto [shard, h] = Locate(node);
  std::lock_guard lk(shard->mu);
  auto it = shard->entries.find(h);
  if (it == shard->entries.end() || it->second.id != node.id.String() ||
      it->second.signature != Signature(*node.message)) {
    return std::nullopt;
  }
  return it->second.cost;
}

void MessageCostCache::Put(const sd::Node& node, MessageCost cost) {
  if (!node.message || node.id.Empty()) return;
  uint64_t signature = Signature(*node.message);
  auto [shard, h] = Locate(node);
  std::lock_guard lk(shard->mu);
  if (shard->entries.size() >= kShardCapacity) shard->entries.clear();
  shard->entries[h] = Entry{node.id.String(), signature, cost};
}

MessageCost CachedCostOf(const sd::Node& node, MessageCostCache* cache) {
  if (cache == nullptr) return CostOf(*node.message);
  if (auto hit = cache->Find(node)) return *hit;
  MessageCost cost = CostOf(*node.message);
  cache->Put(node, cost);
  return cost;
}

std::vector<SemanticUnit> GroupIntoSemanticUnits(const NodeList& nodes, MessageCostCache* cache) {
  std::vector<SemanticUnit> units;
  units.reserve(nodes.size());
  std::optional<OpenBatch> batch;
  for (const sd::Node* node : nodes) {
    if (!node->message) continue;
    const sd::Message& m = *node->message;
    if (Same(m.role, sd::kRoleAssistant) && HasToolCallType(m)) {
      CloseBatch(batch, units);
      batch.emplace();
      batch->messages.push_back(BorrowMessage(m));
      batch->node_ids.push_back(&node->id);
      for (const auto& c : m.content) {
        if (Same(c.type, sd::kContentToolCall) && c.tool_call) {
          batch->open++;
          batch->order.push_back(&*c.tool_call);
          batch->answered.push_back(false);
        }
      }
      MessageCost cost = CachedCostOf(*node, cache);
      batch->tokens = cost.tokens;
      batch->message_costs.push_back(cost);
      continue;
    }
    if (Same(m.role, sd::kRoleTool) && batch) {
      batch->messages.push_back(BorrowMessage(m));
      batch->node_ids.push_back(&node->id);
      MessageCost cost = CachedCostOf(*node, cache);
      batch->tokens += cost.tokens;
      batch->message_costs.push_back(cost);
      for (const auto& c : m.content) {
        if (!Same(c.type, sd::kContentToolResult) || !c.tool_result) continue;
        for (size_t i = 0; i < batch->order.size(); ++i) {
          if (!batch->answered[i] && batch->order[i]->id == c.tool_result->tool_call_id) {
            batch->answered[i] = true;
            batch->open--;
            break;
          }
        }
      }
      if (batch->open <= 0) CloseBatch(batch, units);
      continue;
    }
    CloseBatch(batch, units);
    MessagePtr msg =
        Same(m.role, sd::kRoleTool) ? OwnMessage(UnpairedToolResultMessage(m)) : BorrowMessage(m);
    SemanticUnitType type =
        Same(msg->role, sd::kRoleAssistant) ? kUnitAssistantText : kUnitUserMessage;
    MessageCost cost = msg.get() == &m ? CachedCostOf(*node, cache) : CostOf(*msg);
    units.push_back(SemanticUnit{type, {std::move(msg)}, cost.tokens, {&node->id}, {cost}});
  }
  CloseBatch(batch, units);
  return units;
}

MessageCost CostOf(const sd::Message& m) {
  MessageCost cost{EstimateInlineContents(m.content) + 4, true};
  for (const auto& c : m.content) {
    const auto& t = c.type;
    if (Same(t, sd::kContentImage) || Same(t, sd::kContentVideo) || Same(t, sd::kContentAudio) ||
        Same(t, sd::kContentFile)) {
      cost.wire_plain = false;
    } else if (c.tool_result && Same(t, sd::kContentToolResult)) {
      for (const auto& inner : c.tool_result->content) {
        if (!Same(inner.type, sd::kContentText)) cost.wire_plain = false;
      }
    }
  }
  return cost;
}

void EstimateUnit(SemanticUnit& unit) {
  unit.message_costs.clear();
  unit.tokens = 0;
  for (const auto& m : unit.messages) {
    unit.message_costs.push_back(CostOf(*m));
    unit.tokens += unit.message_costs.back().tokens;
  }
}

int64_t MessageTokens(const SemanticUnit& unit, size_t i) {
  if (unit.message_costs.size() == unit.messages.size()) return unit.message_costs[i].tokens;
  return EstimateInlineContents(unit.messages[i]->content) + 4;
}

int64_t EstimateUnitTokens(const MessageList& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += EstimateInlineContents(m->content) + 4;
  return total;
}

namespace {

const sd::ArtifactRef* PartArtifact(const sd::Content& c) {
  if (c.image) return c.image->artifact ? &*c.image->artifact : nullptr;
  if (c.video) return c.video->artifact ? &*c.video->artifact : nullptr;
  if (c.audio) return c.audio->artifact ? &*c.audio->artifact : nullptr;
  if (c.file) return c.file->artifact ? &*c.file->artifact : nullptr;
  return nullptr;
}

void AppendContentText(std::string& out, const std::vector<sd::Content>& parts) {
  for (const auto& c : parts) {
    if (c.text) out += c.text->text;
    if (Same(c.type, sd::kContentToolResult) && c.tool_result) {
      AppendContentText(out, c.tool_result->content);
    }
    std::string note = MediaSummaryNote(c);
    if (!note.empty()) {
      if (!out.empty()) out += '\n';
      out += note;
    }
  }
}

}  // namespace

std::string MediaSummaryNote(const sd::Content& part) {
  const auto& t = part.type.String();
  if (t != "image" && t != "video" && t != "audio" && t != "file") return "";
  std::string media_type;
  if (part.image) media_type = part.image->media_type;
  if (part.video) media_type = part.video->media_type;
  if (part.audio) media_type = part.audio->media_type;
  if (part.file) media_type = part.file->mime_type;
  if (media_type.empty()) media_type = "unknown media type";
  const sd::ArtifactRef* ref = PartArtifact(part);
  if (ref && !ref->id.Empty()) {
    return fmt::format(
        "[{} attachment ({}) stored as artifact_id={}; ReadArtifact({{artifact_id: {}}}) views "
        "the original]",
        t, media_type, ref->id.String(), base::Quote(ref->id.String()));
  }
  return fmt::format("[{} attachment ({}), payload not retained as text]", t, media_type);
}

std::string ContentText(const std::vector<sd::Content>& parts) {
  std::string out;
  AppendContentText(out, parts);
  return std::string(base::utf8::TrimSpace(out));
}

}  // namespace oru::agent::context
