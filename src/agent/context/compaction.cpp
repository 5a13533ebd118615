#include "agent/context/compaction.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/context/estimator.h"
#include "agent/context/pairing.h"
#include "agent/context/semantic_unit.h"
#include "agent/context/summary.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/time.h"
#include "base/utf8.h"

namespace oru::agent::context {

base::Error NewCompactionError(std::string stage, std::optional<base::Error> cause,
                               bool retryable) {
  CompactionError payload{stage, retryable};
  base::Error e = cause ? cause->WrapAs(stage + ": " + cause->Message()) : base::Error::New(stage);
  return e.WithPayload(std::move(payload));
}

std::pair<std::string, bool> ClassifyCompactionError(const std::optional<base::Error>& err) {
  if (!err) return {"", false};
  if (err->Is(base::ErrCanceled()) || err->Is(base::ErrDeadlineExceeded()))
    return {"context", false};
  if (const auto* c = err->As<CompactionError>()) return {c->stage, c->retryable};
  return {"unknown", true};
}

namespace {

int64_t NodeTokens(const sd::Node& n, MessageCostCache* cache) {
  return n.message ? CachedCostOf(n, cache).tokens : 0;
}

bool UserOrAssistant(const sd::Node& n) {
  return n.message && (n.message->role == sd::kRoleUser || n.message->role == sd::kRoleAssistant);
}

struct Plan {
  std::vector<int64_t> tokens;
  int64_t total = 0;
  int64_t keep = 0;
};

Plan Measure(const NodeList& nodes, int64_t keep_target, int64_t capacity,
             MessageCostCache* cache = nullptr) {
  Plan p;
  p.tokens.reserve(nodes.size());
  for (const sd::Node* n : nodes) {
    p.tokens.push_back(NodeTokens(*n, cache));
    p.total += p.tokens.back();
  }
  p.keep = keep_target > 0 ? keep_target : 20000;
  p.keep = std::min(p.keep, std::max<int64_t>(p.total / 2, 1));
  if (capacity > 0) p.keep = std::min(p.keep, std::max<int64_t>(capacity / 2, 1));
  return p;
}

std::vector<sd::Node> Prefix(const std::vector<sd::Node>& nodes, int end) {
  return std::vector<sd::Node>(nodes.begin(), nodes.begin() + end);
}

int Overflow(const NodeList& nodes, const ToolPairingIndex& index, const Plan& p, int64_t floor) {
  int64_t s = 0;
  for (int i = static_cast<int>(nodes.size()) - 1; i >= floor + 1; --i) {
    if (UserOrAssistant(*nodes[i]) && index.BalancedBefore(i) && s >= p.keep) return i;
    s += p.tokens[i];
  }
  return 0;
}

}  // namespace

int OverflowBoundary(const std::vector<sd::Node>& nodes, int64_t keep_target, int64_t floor,
                     int64_t capacity) {
  NodeList list = ListNodes(nodes);
  ToolPairingIndex index(list);
  return Overflow(list, index, Measure(list, keep_target, capacity), std::max<int64_t>(floor, 0));
}

size_t SelectCompactionPrefixLength(const NodeList& nodes, const sd::TurnID& current_turn,
                                    int64_t keep_target, int64_t capacity, int64_t floor,
                                    MessageCostCache* cache) {
  if (nodes.size() < 2) return 0;
  ToolPairingIndex index(nodes);
  int n = static_cast<int>(nodes.size());
  int c = -1;
  if (!current_turn.Empty()) {
    for (int i = 0; i < n; ++i) {
      if (nodes[i]->turn_id == current_turn) {
        c = i;
        break;
      }
    }
  }
  if (c < 0) {
    for (int i = n - 1; i >= 0; --i) {
      if (nodes[i]->message && nodes[i]->message->role == sd::kRoleUser) {
        c = i;
        break;
      }
    }
  }
  bool capped = capacity > 0;
  int64_t f = floor >= 1 ? floor : 0;
  Plan p = Measure(nodes, keep_target, capacity, cache);
  auto overflow = [&]() -> size_t {
    if (capped && capacity < p.total) {
      int cut = Overflow(nodes, index, p, f);
      if (cut > f) return static_cast<size_t>(cut);
    }
    return 0;
  };
  if (c <= 0) return overflow();
  int64_t u = 0;
  for (int i = c; i < n; ++i) u += p.tokens[i];
  if (!(capped && u >= capacity)) {
    for (int j = c - 1; j >= f + 1; --j) {
      u += p.tokens[j];
      if (nodes[j]->message && u >= p.keep && UserOrAssistant(*nodes[j]) &&
          index.BalancedBefore(j)) {
        return static_cast<size_t>(j);
      }
    }
  }
  if (capped) return overflow();
  if (c > 1 && f == 0 && UserOrAssistant(*nodes[1]) && index.BalancedBefore(1)) {
    return 1;
  }
  return 0;
}

std::vector<sd::Node> SelectCompactionPrefix(const std::vector<sd::Node>& nodes,
                                             const sd::TurnID& current_turn, int64_t keep_target,
                                             int64_t capacity, int64_t floor) {
  return Prefix(nodes, static_cast<int>(SelectCompactionPrefixLength(
                           ListNodes(nodes), current_turn, keep_target, capacity, floor)));
}

std::pair<NodeList, const sd::Compaction*> ApplyCompaction(const NodeList& nodes,
                                                           const sd::Compaction* compaction) {
  if (compaction == nullptr) return {nodes, nullptr};
  auto through = std::find_if(nodes.begin(), nodes.end(),
                              [&](const sd::Node* n) { return n->id == compaction->through; });
  if (through == nodes.end()) return {nodes, nullptr};
  std::unordered_set<std::string_view> keep;
  for (const auto& id : compaction->keep) keep.insert(id.String());
  NodeList out;
  for (auto it = nodes.begin(); it <= through; ++it) {
    if (keep.contains((*it)->id.String())) out.push_back(*it);
  }
  out.insert(out.end(), through + 1, nodes.end());
  return {std::move(out), compaction};
}

int64_t EstimateSerializedNodeTokens(const sd::Node& node) {
  if (!node.message) return 0;
  const sd::Message& m = *node.message;
  if (m.role == sd::kRoleUser) return EstimateStringTokens(ContentText(m.content)) + 12;
  if (m.role == sd::kRoleTool) {
    return EstimateStringTokens(FirstChars(ContentText(m.content), 2000)) + 16;
  }
  if (m.role != sd::kRoleAssistant) return 0;
  int64_t total = 0;
  for (const auto& c : m.content) {
    if (c.reasoning && c.type == sd::kContentReasoning && !c.reasoning->summary.empty()) {
      total += EstimateStringTokens(c.reasoning->summary) + 24;
    } else if (c.text && !c.text->text.empty()) {
      total += EstimateStringTokens(c.text->text) + 14;
    } else if (c.tool_call && c.type == sd::kContentToolCall) {
      total += EstimateStringTokens(c.tool_call->name) +
               EstimateStringTokens(c.tool_call->arguments.Bytes()) + 28;
    }
  }
  return total;
}

std::pair<std::vector<sd::Node>, bool> BoundSummarizerInput(const std::vector<sd::Node>& nodes,
                                                            std::string_view previous_summary,
                                                            std::string_view focus,
                                                            int64_t context_window,
                                                            int64_t reserved_output) {
  if (nodes.empty()) return {nodes, false};
  int64_t overhead = EstimateStringTokens(kCompactionSystemPrompt) +
                     EstimateStringTokens(kFirstSummaryInstructions) + 500;
  if (!previous_summary.empty()) {
    overhead +=
        EstimateStringTokens(previous_summary) + EstimateStringTokens(kUpdateSummaryInstructions);
  }
  if (!focus.empty()) overhead += EstimateStringTokens(focus);
  int64_t room = (context_window > 0 ? context_window : 128000) -
                 (reserved_output > 0 ? reserved_output : 4096) - overhead;
  if (room < 1) return {{}, true};
  int64_t sum = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].message) continue;
    sum += EstimateSerializedNodeTokens(nodes[i]);
    if (sum > room) return {Prefix(nodes, static_cast<int>(i)), true};
  }
  return {nodes, false};
}

sd::Compaction CreateCompaction(const sd::SessionID& session, const sd::BranchID& branch,
                                const sd::NodeID& from, const sd::NodeID& through,
                                const sd::TaskProgress* progress,
                                const std::vector<sd::Node>& nodes, std::string model,
                                std::string_view instructions) {
  sd::Compaction c;
  c.id = sd::CompactionID("cmp_" + base::RandomHex(8));
  c.state = GenerateCompactedState(nodes, progress);
  if (!instructions.empty()) {
    c.state.constraints.insert(c.state.constraints.begin(),
                               "Compaction instructions: " + std::string(instructions));
  }
  c.summary = FormatCompactedState(c.state);
  for (const auto& n : nodes) {
    if (n.message) c.token_before += EstimateInlineContents(n.message->content);
  }
  c.token_after = EstimateStringTokens(c.summary);
  c.session_id = session;
  c.branch_id = branch;
  c.from = from;
  c.through = through;
  c.model = std::move(model);
  c.created_at = base::Now();
  return c;
}

namespace {

template <typename T>
void MergeList(std::vector<T>& next, const std::vector<T>& previous) {
  std::vector<T> out = previous;
  for (auto& item : next) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  next = std::move(out);
}

template <typename T>
void KeepNewOr(T& next, const T& previous) {
  if (next.empty()) next = previous;
}

}  // namespace

void MergePreviousCompaction(sd::Compaction& next, const sd::Compaction& previous) {
  sd::CompactedState& s = next.state;
  const sd::CompactedState& p = previous.state;
  if (ObjectiveOf(s).empty()) SetObjective(s, ObjectiveOf(p));
  MergeList(s.constraints, p.constraints);
  MergeList(s.decisions, p.decisions);
  MergeList(s.completed, p.completed);
  MergeList(s.modified_files, p.modified_files);
  MergeList(s.important_results, p.important_results);
  MergeList(s.memory_refs, p.memory_refs);
  std::vector<sd::LoadedSkillRef> skills = p.loaded_skills;
  for (const auto& ref : s.loaded_skills) {
    auto it = std::find_if(skills.begin(), skills.end(),
                           [&](const sd::LoadedSkillRef& r) { return r.id == ref.id; });
    if (it != skills.end()) {
      *it = ref;
    } else {
      skills.push_back(ref);
    }
  }
  s.loaded_skills = std::move(skills);
  KeepNewOr(s.current_state, p.current_state);
  KeepNewOr(s.open_tasks, p.open_tasks);
  KeepNewOr(s.errors, p.errors);
  KeepNewOr(s.narrative_summary, p.narrative_summary);
  next.summary = FormatCompactedState(s);
  next.token_after = EstimateStringTokens(next.summary);
}

std::string TruncateKeepNewest(std::string_view text, size_t n) {
  std::string_view t = base::utf8::TrimSpace(text);
  return std::string(LastChars(t, n));
}

}  // namespace oru::agent::context
