#include "agent/context/shake.h"

#include <nlohmann/json.hpp>

#include "agent/context/estimator.h"
#include "agent/context/pruners.h"
#include "agent/context/result_window.h"
#include "base/utf8.h"

namespace oru::agent::context {

int64_t syntax::Outline::Count() const {
  std::function<int64_t(const std::vector<Symbol>&)> count = [&](const std::vector<Symbol>& list) {
    int64_t n = 0;
    for (const auto& s : list) n += 1 + count(s.children);
    return n;
  };
  return count(symbols);
}

void to_json(nlohmann::json& j, const PruneChange& v) {
  j = nlohmann::json::object();
  if (!v.node_id.Empty()) j["node_id"] = v.node_id.String();
  j["unit_index"] = v.unit_index;
  j["pruner"] = v.pruner;
  j["reason"] = v.reason;
  j["tokens_before"] = v.tokens_before;
  j["tokens_after"] = v.tokens_after;
  if (!v.recoverable_ref.empty()) j["recoverable_ref"] = v.recoverable_ref;
}

bool RewriteToolResultContents(SemanticUnit& unit, int unit_index, const ResultRewrite& rewrite) {
  bool changed = false;
  for (size_t mi = 0; mi < unit.messages.size(); ++mi) {
    const sd::Message& m = *unit.messages[mi];
    if (!Same(m.role, sd::kRoleTool)) continue;
    std::vector<std::optional<sd::Content>> replaced;
    for (size_t ci = 0; ci < m.content.size(); ++ci) {
      const sd::Content& c = m.content[ci];
      if (!Same(c.type, sd::kContentToolResult) || !c.tool_result) continue;
      auto r = rewrite(UnitCoord{unit_index, static_cast<int>(mi), static_cast<int>(ci)}, c);
      if (!r) continue;
      replaced.resize(m.content.size());
      replaced[ci] = std::move(r);
    }
    if (replaced.empty()) continue;
    // A new message; the parts that were replaced are not copied first.
    sd::Message copy;
    copy.id = m.id;
    copy.role = m.role;
    copy.created_at = m.created_at;
    copy.transient = m.transient;
    copy.provider_metadata = m.provider_metadata;
    copy.content.reserve(m.content.size());
    for (size_t ci = 0; ci < m.content.size(); ++ci) {
      if (replaced[ci]) {
        copy.content.push_back(std::move(*replaced[ci]));
      } else {
        copy.content.push_back(m.content[ci]);
      }
    }
    if (unit.message_costs.size() != unit.messages.size()) {
      unit.message_costs.clear();
      for (const auto& other : unit.messages) unit.message_costs.push_back(CostOf(*other));
    }
    unit.message_costs[mi] = CostOf(copy);
    unit.messages[mi] = OwnMessage(std::move(copy));
    changed = true;
  }
  if (changed) {
    unit.tokens = 0;
    for (const auto& c : unit.message_costs) unit.tokens += c.tokens;
  }
  return changed;
}

std::string ResultText(const sd::ToolResultContent& result) {
  std::string out;
  for (const auto& c : result.content) {
    if (Same(c.type, sd::kContentText) && c.text) out += c.text->text;
  }
  return out;
}

int64_t ResultTextTokens(const SemanticUnit& unit, const UnitCoord& at, std::string_view text) {
  const sd::Message& m = *unit.messages[at.message];
  if (unit.message_costs.size() == unit.messages.size() && m.content.size() == 1) {
    const sd::Content& c = m.content[0];
    if (c.tool_result && c.tool_result->content.size() == 1) {
      const sd::Content& inner = c.tool_result->content[0];
      if (Same(inner.type, sd::kContentText) && inner.text)
        return unit.message_costs[at.message].tokens - 14;
    }
  }
  return EstimateStringTokens(text);
}

std::string_view ResultTextView(const sd::ToolResultContent& result, std::string& scratch) {
  const sd::Content* only = nullptr;
  int texts = 0;
  for (const auto& c : result.content) {
    if (Same(c.type, sd::kContentText) && c.text) {
      only = &c;
      ++texts;
    }
  }
  if (texts == 0) return {};
  if (texts == 1) return only->text->text;
  scratch = ResultText(result);
  return scratch;
}

sd::Content SetResultText(const sd::Content& part, std::string_view text) {
  if (!part.tool_result) return part;
  // Every field but the result's old content, which is not copied.
  sd::Content out;
  out.type = part.type;
  out.cache_hint = part.cache_hint;
  out.provider_metadata = part.provider_metadata;
  const sd::ToolResultContent& r = *part.tool_result;
  out.tool_result =
      sd::ToolResultContent{r.tool_call_id, r.name,        {}, r.is_error, r.artifact, r.call_index,
                            r.duration_ms,  r.presentation};
  out.tool_result->content.push_back(
      sd::NewTextContent(base::ValidUtf8(text) ? std::string(text) : base::ToValidUtf8(text)));
  return out;
}

bool IsArtifactReadback(const sd::ToolResultContent& result) {
  std::string name = base::utf8::Lower(base::utf8::TrimSpace(result.name));
  return name == "readartifact" || name == "read_artifact";
}

ResultArtifact ReferenceOrStore(const base::Context& ctx, const sd::ToolResultContent& result,
                                ArtifactStoreWriter* store, std::string_view name,
                                std::string_view text) {
  if (result.artifact && !result.artifact->id.Empty()) return {result.artifact->id.String(), {}};
  if (store == nullptr) return {};
  auto put = store->PutArtifact(ctx, name, "text/plain", text);
  if (!put) return {};
  return {put->id.String(), *put};
}

namespace {

// The call with this id among the unit's assistant messages; a later duplicate wins.
const sd::ToolCallContent* FindCall(const SemanticUnit& unit, std::string_view id) {
  for (auto m = unit.messages.rbegin(); m != unit.messages.rend(); ++m) {
    if (!Same((*m)->role, sd::kRoleAssistant)) continue;
    const auto& parts = (*m)->content;
    for (auto c = parts.rbegin(); c != parts.rend(); ++c) {
      if (c->tool_call && Same(c->type, sd::kContentToolCall) && c->tool_call->id == id) {
        return &*c->tool_call;
      }
    }
  }
  return nullptr;
}

std::vector<ResultEntry> CollectResults(const SemanticUnit& u, int ui) {
  std::vector<ResultEntry> out;
  if (!Same(u.type, kUnitToolCallBatch)) return out;
  for (size_t mi = 0; mi < u.messages.size(); ++mi) {
    const sd::Message& m = *u.messages[mi];
    if (!Same(m.role, sd::kRoleTool)) continue;
    for (size_t ci = 0; ci < m.content.size(); ++ci) {
      const sd::Content& c = m.content[ci];
      if (!c.tool_result || !Same(c.type, sd::kContentToolResult)) continue;
      ResultEntry e;
      e.at = UnitCoord{ui, static_cast<int>(mi), static_cast<int>(ci)};
      e.result = &*c.tool_result;
      e.call = FindCall(u, e.result->tool_call_id);
      out.push_back(std::move(e));
    }
  }
  // Views are taken once the entries stay where they are.
  for (auto& e : out) {
    e.text = ResultTextView(*e.result, e.owned);
    if (!e.owned.empty()) e.text = e.owned;
    e.tokens = ResultTextTokens(u, e.at, e.text);
  }
  return out;
}

}  // namespace

ResultIndex::ResultIndex(const std::vector<SemanticUnit>& units) {
  by_unit_.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    by_unit_.push_back(CollectResults(units[i], static_cast<int>(i)));
  }
}

void ResultIndex::Refresh(const std::vector<SemanticUnit>& units, int unit) {
  by_unit_[unit] = CollectResults(units[unit], unit);
}

sd::NodeID UnitNodeID(const SemanticUnit& unit) {
  return unit.node_ids.empty() ? sd::NodeID() : *unit.node_ids.front();
}

namespace {

int64_t SumTokens(const std::vector<SemanticUnit>& units, size_t from = 0) {
  int64_t total = 0;
  for (size_t i = from; i < units.size(); ++i) total += units[i].tokens;
  return total;
}

}  // namespace

base::Result<ShakeResult> MechanicalShakePipeline::Shake(const base::Context& ctx,
                                                         const std::vector<SemanticUnit>& units,
                                                         const PruneContext& pc) const {
  ShakeResult unchanged;
  unchanged.tokens_before = SumTokens(units);
  unchanged.tokens_after = unchanged.tokens_before;
  unchanged.skipped = true;
  if (!pc.config.enabled || units.empty()) return unchanged;
  std::vector<SemanticUnit> work = units;
  std::vector<PruneChange> changes;
  for (const ContextPruner* p : whole_history_) {
    auto out = ORU_TRY(p->Prune(ctx, std::move(work), pc));
    work = std::move(out.units);
    changes.insert(changes.end(), out.changes.begin(), out.changes.end());
  }
  int64_t limit =
      pc.config.protected_recent_tool_tokens > 0 ? pc.config.protected_recent_tool_tokens : 30000;
  size_t boundary = 0;
  int64_t sum = 0;
  for (size_t i = work.size(); i-- > 0;) {
    if (Same(work[i].type, kUnitToolCallBatch)) sum += work[i].tokens;
    if (sum >= limit) {
      boundary = i;
      break;
    }
  }
  if (boundary > 0) {
    std::vector<SemanticUnit> older(std::make_move_iterator(work.begin()),
                                    std::make_move_iterator(work.begin() + boundary));
    ResultIndex index(older);
    PruneContext indexed = pc;
    indexed.results = &index;
    for (const ContextPruner* p : older_units_) {
      auto out = ORU_TRY(p->Prune(ctx, std::move(older), indexed));
      older = std::move(out.units);
      for (const auto& c : out.changes) index.Refresh(older, c.unit_index);
      changes.insert(changes.end(), out.changes.begin(), out.changes.end());
    }
    std::move(older.begin(), older.end(), work.begin());
  }
  int64_t after = SumTokens(work);
  int64_t saved = unchanged.tokens_before - after;
  int64_t suffix = 0;
  if (!changes.empty()) {
    int first = changes.front().unit_index;
    for (const auto& c : changes) first = std::min(first, c.unit_index);
    suffix = SumTokens(work, static_cast<size_t>(first));
  }
  int64_t min_saving = pc.config.min_estimated_savings > 0 ? pc.config.min_estimated_savings : 2000;
  if (saved >= min_saving && !changes.empty() && saved >= suffix) {
    ShakeResult r;
    r.units = std::move(work);
    r.tokens_before = unchanged.tokens_before;
    r.tokens_after = after;
    r.saved_tokens = saved;
    r.changes = std::move(changes);
    return r;
  }
  return unchanged;
}

MechanicalShakePipeline NewMechanicalShakePipeline() {
  static const ToolResultWindowPruner window;
  static const ArtifactPayloadPruner artifact_payload;
  static const SupersededReadPruner superseded_read;
  static const GitStatePruner git_state;
  static const UselessResultPruner useless_result;
  static const RepeatedErrorPruner repeated_error;
  static const LargeToolOutputPruner large_output;
  return MechanicalShakePipeline({&window}, {&artifact_payload, &superseded_read, &git_state,
                                             &useless_result, &repeated_error, &large_output});
}

}  // namespace oru::agent::context
