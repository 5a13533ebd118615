#include "agent/context/builder.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/context/media_budget.h"
#include "agent/context/pairing.h"
#include "agent/context/pressure.h"
#include "agent/context/source.h"
#include "agent/context/visibility.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::context {

namespace {

using base::utf8::TrimSpace;

bool IsMandatorySection(const sd::SystemPromptSection& s) { return s.priority == 0 || s.required; }

void SortByPriority(std::vector<sd::SystemPromptSection>& sections) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto& a, const auto& b) { return a.priority < b.priority; });
}

std::vector<sd::SystemPromptSection> RankOptionalSections(
    const base::Context& ctx, sd::ContextRanker* ranker, std::string_view query,
    std::vector<sd::SystemPromptSection> sections) {
  if (ranker == nullptr || TrimSpace(query).empty()) return sections;
  std::vector<size_t> slots;
  sd::RankedItems items;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (s.required || !s.regenerable) continue;
    slots.push_back(i);
    items.push_back(sd::RankedItem{fmt::format("{}:{}", i, s.id), s.id + "\n\n" + s.content});
  }
  if (slots.size() < 2) return sections;
  auto places = ranker->RankContext(ctx, query, items);
  if (!places) return sections;
  std::vector<size_t> order;
  std::vector<bool> taken(slots.size(), false);
  for (const auto& p : *places) {
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k].id == p.id && !taken[k]) {
        taken[k] = true;
        order.push_back(k);
        break;
      }
    }
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    if (!taken[k]) order.push_back(k);
  }
  std::vector<sd::SystemPromptSection> out = sections;
  for (size_t k = 0; k < slots.size(); ++k) out[slots[k]] = sections[slots[order[k]]];
  return out;
}

sd::Message InjectedMessage(std::string id, const sd::Role& role, std::string text) {
  sd::Message m;
  m.id = sd::MessageID(std::move(id));
  m.role = role;
  m.content = {sd::NewTextContent(base::ToValidUtf8(text))};
  m.transient = true;
  return m;
}

std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

bool OffersTool(const sd::CycleSnapshot& cycle, std::string_view name) {
  for (const auto& t : cycle.tools) {
    if (t.name == name) return true;
  }
  for (const auto& t : cycle.deferred_tool_catalog) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace

std::string SectionCategory(std::string_view id) {
  if (id == "available_skills" || id.starts_with("skill_body_")) return "skill context";
  if (id == "memory_context" || id == "memory_summary" || id == "memory_recall") {
    return "memory context";
  }
  return "system prompt";
}

std::string FormatMemoryRecall(const std::vector<MemoryRecall>& recall) {
  std::string body;
  for (const auto& r : recall) {
    std::string_view text = TrimSpace(r.text);
    if (text.empty()) continue;
    if (body.empty()) {
      body =
          "Long-term memories ranked relevant to this request. If a memory helps, read it for "
          "its detail:";
    }
    body += fmt::format("\n- {} (MemoryRead({{id: {}}}))", text, base::Quote(r.id.String()));
  }
  if (body.empty()) return "";
  return WrapXMLContext("memory_recall", body);
}

std::string FormatSkillCandidateLine(const sd::SkillCandidate& c) {
  std::string id = !c.skill.id.Empty() ? c.skill.id.String() : !c.id.empty() ? c.id : c.skill.name;
  std::vector<std::string> reasons;
  for (const auto& r : c.reasons) {
    std::string_view t = TrimSpace(r);
    if (t.empty() || t.starts_with("BM25") || t.starts_with("usage ")) continue;
    reasons.emplace_back(t);
  }
  if (!reasons.empty()) {
    return fmt::format("  <skill id=\"{}\" name=\"{}\" reasons=\"{}\">{}</skill>", EscapeMarkup(id),
                       EscapeMarkup(c.skill.name),
                       EscapeMarkup(fmt::format("{}", fmt::join(reasons, ", "))),
                       EscapeMarkup(c.skill.description));
  }
  return fmt::format("  <skill id=\"{}\" name=\"{}\">{}</skill>", EscapeMarkup(id),
                     EscapeMarkup(c.skill.name), EscapeMarkup(c.skill.description));
}

std::string FormatSkillCandidates(const std::vector<sd::SkillCandidate>& candidates) {
  if (candidates.empty()) return "";
  std::string out = "<available_skills>";
  for (const auto& c : candidates) out += "\n" + FormatSkillCandidateLine(c);
  out += "\n</available_skills>\nUse the Skill tool when a listed skill fits the request.";
  return out;
}

SemanticUnit TruncateUserUnit(const SemanticUnit& unit, int64_t h) {
  int64_t allowance = std::max<int64_t>(h - 24, 2) * 35 / 10;
  SemanticUnit out = unit;
  for (auto& mp : out.messages) {
    sd::Message m = *mp;
    std::vector<sd::Content> parts;
    for (auto& c : m.content) {
      if (!c.text) {
        parts.push_back(std::move(c));
        continue;
      }
      if (allowance <= 0) continue;
      auto n = static_cast<int64_t>(CharCount(c.text->text));
      if (n <= allowance) {
        allowance -= n;
      } else {
        c.text->text = std::string(FirstChars(c.text->text, static_cast<size_t>(allowance))) +
                       std::string(kInstructionTruncatedMarker);
        allowance = 0;
      }
      parts.push_back(std::move(c));
    }
    m.content = std::move(parts);
    mp = OwnMessage(std::move(m));
  }
  out.message_costs.clear();
  out.tokens = out.messages.empty() ? 0 : EstimateMessageTokens(*out.messages.front());
  return out;
}

const sd::Compaction* FindApplicableCompaction(const NodeList& history,
                                               std::span<const sd::Compaction> compactions) {
  if (history.empty() || compactions.empty()) return nullptr;
  std::unordered_map<std::string_view, int> pos;
  for (size_t i = 0; i < history.size(); ++i)
    pos.emplace(history[i]->id.String(), static_cast<int>(i));
  const sd::Compaction* best = nullptr;
  int best_pos = -1;
  for (const auto& c : compactions) {
    auto it = pos.find(c.through.String());
    if (it == pos.end()) continue;
    if (it->second > best_pos) {
      best = &c;
      best_pos = it->second;
    }
  }
  return best;
}

CompilerOption WithTruncationObserver(TruncationObserver f) {
  return [f = std::move(f)](Compiler& c) { c.observers_.truncation = f; };
}
CompilerOption WithSkillCandidateDropObserver(SkillCandidateDropObserver f) {
  return [f = std::move(f)](Compiler& c) { c.observers_.skill_candidate_drop = f; };
}
CompilerOption WithSkillCandidateObserver(SkillCandidateObserver f) {
  return [f = std::move(f)](Compiler& c) { c.observers_.skill_candidate = f; };
}
CompilerOption WithMediaPreparer(std::shared_ptr<MediaPreparer> preparer) {
  return [p = std::move(preparer)](Compiler& c) { c.media_ = p; };
}

std::unique_ptr<Compiler> NewCompilerWithBudgetCalculator(
    std::optional<BudgetCalculator> calc, const std::vector<CompilerOption>& options) {
  auto c = std::make_unique<Compiler>(calc ? *calc : NewBudgetCalculator(4000, 6000, 6000, 2000));
  for (const auto& o : options) o(*c);
  return c;
}

void Compiler::SetContextRanker(std::shared_ptr<sd::ContextRanker> ranker) {
  ranker_.store(std::move(ranker));
}

std::shared_ptr<sd::ContextRanker> Compiler::ContextRanker() const { return ranker_.load(); }

void SetContextRanker(Compiler* compiler, std::shared_ptr<sd::ContextRanker> ranker) {
  if (compiler) compiler->SetContextRanker(std::move(ranker));
}

std::shared_ptr<sd::ContextRanker> ContextRankerOf(const Compiler* compiler) {
  return compiler ? compiler->ContextRanker() : nullptr;
}

CompilerObservers ObserversOf(const Compiler* compiler) {
  return compiler ? compiler->Observers() : CompilerObservers{};
}

base::Result<sd::ModelRequest> Compiler::Compile(const BuildInput& in) const {
  return CompileContext(base::Context::Background(), in);
}

base::Result<sd::ModelRequest> Compiler::CompileContext(const base::Context& ctx,
                                                        const BuildInput& in) const {
  const sd::CycleSnapshot& cycle = in.cycle_snapshot;
  const sd::Model& model = cycle.model;
  const std::string& request_text = in.turn_snapshot.original_request;
  bool frozen = !in.frozen_system.empty();

  // Budget and sections.
  sd::ContextBudget budget = budget_calc_.Calculate(model);
  std::vector<sd::SystemPromptSection> sections;
  if (!frozen) {
    ProjectContextSource project;
    GoalContextSource goal;
    TaskContextSource task;
    MemoryContextSource memory;
    std::vector<const ContextSource*> sources = {&project, &goal, &task, &memory};
    std::optional<StickyRuleSource> sticky;
    if (in.rule_store != nullptr && in.sticky_rule_config.enabled) {
      sticky.emplace(in.rule_store, in.sticky_rule_config, in.session_id,
                     in.task ? in.task->id : sd::TaskID());
      sources.push_back(&*sticky);
    }
    SourceInput si;
    si.sections = in.system_sections;
    si.task = in.task;
    si.legacy_progress = in.progress;
    si.memory_summary = in.memory_summary;
    si.goal = in.goal;
    si.working_directory = cycle.working_directory;
    si.request = request_text;
    for (const auto& t : cycle.tools) si.tool_names.push_back(t.name);
    sections = ORU_TRY(BuildSources(ctx, sources, si));
    SortByPriority(sections);
  }

  // The compaction in force and the history in use.
  const sd::Compaction* compaction = FindApplicableCompaction(in.history, in.compactions);
  NodeList history;
  history.reserve(in.history.size());
  if (compaction != nullptr) {
    size_t through = 0;
    while (in.history[through]->id != compaction->through) ++through;
    std::unordered_set<std::string_view> keep;
    for (const auto& id : compaction->keep) keep.insert(id.String());
    for (size_t i = 0; i <= through; ++i) {
      if (keep.contains(in.history[i]->id.String())) history.push_back(in.history[i]);
    }
    history.insert(history.end(), in.history.begin() + static_cast<std::ptrdiff_t>(through) + 1,
                   in.history.end());
  } else {
    history = in.history;
  }
  if (compaction != nullptr && !frozen) {
    std::string text = compaction->summary;
    if (OffersTool(cycle, "SessionSearch")) {
      text +=
          "\n\nEarlier messages were compacted out of this context. Use SessionSearch to "
          "retrieve a specific detail from before the compaction.";
    }
    sd::SystemPromptSection s;
    s.id = "compaction_summary";
    s.priority = 0;
    s.content = WrapXMLContext("compaction_summary", text);
    s.cache_hint = sd::kCacheHintDynamic;
    sections.push_back(std::move(s));
    SortByPriority(sections);
  }
  sections = RankOptionalSections(ctx, ContextRanker().get(), request_text, std::move(sections));

  // Admission within the category budgets.
  std::vector<sd::Content> system;
  if (frozen) {
    for (const auto& c : in.frozen_system) system.push_back(c.Clone());
  }
  int64_t mandatory_system = 0;
  for (const auto& s : sections) {
    if (IsMandatorySection(s) && SectionCategory(s.id) == "system prompt") {
      mandatory_system += EstimateStringTokens(s.content);
    }
  }
  int64_t system_budget = budget.system_budget;
  if (mandatory_system > budget.system_budget &&
      (budget.system_budget >= 4000 || budget.narrowed)) {
    system_budget = mandatory_system;
  }
  auto category_budget = [&](const std::string& cat) {
    if (cat == "skill context") return budget.skill_budget;
    if (cat == "memory context") return budget.memory_budget;
    return system_budget;
  };
  std::map<std::string, int64_t> totals;
  std::vector<bool> admitted(sections.size(), false);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& s = sections[i];
      if (IsMandatorySection(s) != (pass == 0)) continue;
      std::string cat = SectionCategory(s.id);
      int64_t total = totals[cat] + EstimateStringTokens(s.content);
      if (total <= category_budget(cat)) {
        totals[cat] = total;
        admitted[i] = true;
      } else if (pass == 0) {
        sd::StructuredError e;
        e.error_class = sd::kErrorClassPermanent;
        e.code = "context.overflow";
        e.recovery = sd::kRecoveryFail;
        e.message = fmt::format("{} use {} tokens, exceeding the configured budget of {}", cat,
                                total, category_budget(cat));
        return e.ToError();
      }
    }
  }
  std::vector<sd::SystemPromptSection> placed;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (admitted[i]) placed.push_back(std::move(sections[i]));
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    bool sa = a.cache_hint.String() == "stable", sb = b.cache_hint.String() == "stable";
    if (sa != sb) return sa;
    return a.priority < b.priority;
  });
  std::vector<const sd::SystemPromptSection*> tails;
  for (const auto& s : placed) {
    if (s.tail) {
      tails.push_back(&s);
      continue;
    }
    sd::Content c = sd::NewTextContent(base::ToValidUtf8(s.content));
    c.cache_hint = s.cache_hint.Empty() ? sd::kCacheHintDynamic : s.cache_hint;
    system.push_back(std::move(c));
  }

  // History units: shaken, priced for the model, graded.
  std::vector<SemanticUnit> units = GroupIntoSemanticUnits(history, &costs_);
  PruneContext pc;
  pc.budget = budget;
  pc.task = in.task;
  pc.turn_id = in.turn_snapshot.turn_id;
  pc.artifact_store = in.artifact_store;
  pc.config = in.shake_config;
  pc.syntax = in.syntax;
  if (in.shake_config.enabled) {
    auto shaken = NewMechanicalShakePipeline().Shake(ctx, units, pc);
    if (shaken && !shaken->skipped) units = std::move(shaken->units);
  }
  RebaseUnitTokensForModel(units, model.ref, model.capabilities);

  // The history position of a node id, searched from the newest end where kept units lie.
  auto position_of = [&history](const sd::NodeID& id) -> int {
    for (size_t i = history.size(); i-- > 0;) {
      if (history[i]->id == id) return static_cast<int>(i);
    }
    return -1;
  };
  auto pairing = NewToolPairingIndex(history);
  int n = static_cast<int>(units.size());
  int start = n;
  if (!in.turn_snapshot.turn_id.Empty()) {
    std::unordered_set<std::string_view> in_turn;
    for (const sd::Node* node : history) {
      if (node->turn_id == in.turn_snapshot.turn_id) in_turn.insert(node->id.String());
    }
    for (int i = 0; i < n && start == n; ++i) {
      for (const sd::NodeID* id : units[i].node_ids) {
        if (in_turn.contains(id->String())) {
          start = i;
          break;
        }
      }
    }
  }
  if (start == n) {
    for (int i = n - 1; i >= 0; --i) {
      if (!units[i].messages.empty() && units[i].messages.front()->role == sd::kRoleUser) {
        start = i;
        break;
      }
    }
  }
  if (!frozen) {
    auto ranker = ContextRanker();
    if (auto* scorer = dynamic_cast<sd::ContextVisibilityScorer*>(ranker.get())) {
      units = ApplyContextVisibility(ctx, scorer, request_text, std::move(units), start, pc);
      RebaseUnitTokensForModel(units, model.ref, model.capabilities);
    }
  }

  // Fitting the history into its budget.
  int64_t h = budget.history_budget;
  int64_t used = 0, dropped_units = 0, dropped_tokens = 0;
  bool instruction_kept = false;
  if (start < n && units[start].tokens <= h) {
    instruction_kept = true;
    used = units[start].tokens;
  }
  std::vector<int> later;
  for (int i = n - 1; i > start; --i) {
    if (used + units[i].tokens <= h) {
      used += units[i].tokens;
      later.push_back(i);
    } else {
      ++dropped_units;
      dropped_tokens += units[i].tokens;
    }
  }
  std::reverse(later.begin(), later.end());
  std::vector<int> earlier;
  for (int i = std::min(start, n) - 1; i >= 0; --i) {
    if (used + units[i].tokens <= h) {
      used += units[i].tokens;
      earlier.push_back(i);
      continue;
    }
    for (int j = i; j >= 0; --j) {
      ++dropped_units;
      dropped_tokens += units[j].tokens;
    }
    break;
  }
  std::reverse(earlier.begin(), earlier.end());
  size_t oldest = 0;
  while (oldest < earlier.size()) {
    const SemanticUnit& u = units[earlier[oldest]];
    int p = u.node_ids.empty() ? -1 : position_of(*u.node_ids.front());
    if (p < 0 || pairing->BalancedBefore(p)) break;
    ++dropped_units;
    dropped_tokens += u.tokens;
    ++oldest;
  }
  std::vector<const SemanticUnit*> kept;
  for (size_t k = oldest; k < earlier.size(); ++k) kept.push_back(&units[earlier[k]]);
  if (instruction_kept) kept.push_back(&units[start]);
  for (int i : later) kept.push_back(&units[i]);
  if (dropped_units > 0 && observers_.truncation)
    observers_.truncation(dropped_units, dropped_tokens);
  std::optional<SemanticUnit> truncated;
  if (start < n && kept.empty() && h >= 1 && !units[start].messages.empty()) {
    truncated = TruncateUserUnit(units[start], h);
    kept.push_back(&*truncated);
    if (observers_.truncation) {
      observers_.truncation(dropped_units + 1,
                            dropped_tokens + (units[start].tokens - truncated->tokens));
    }
  }

  // Messages and what is injected after them.
  std::vector<sd::Message> messages;
  size_t count = tails.size() + 2;
  for (const SemanticUnit* u : kept) count += u->messages.size();
  messages.reserve(count);
  int64_t kept_tokens = 0;
  for (const SemanticUnit* u : kept) {
    kept_tokens += u->tokens;
    for (const auto& m : u->messages) messages.push_back(*m);
  }
  const std::string& cycle_id = cycle.cycle_id.String();
  for (const auto* s : tails) {
    messages.push_back(InjectedMessage(fmt::format("msg-context-{}-{}", s->id, cycle_id),
                                       sd::kRoleSystem, s->content));
  }
  std::string recall = FormatMemoryRecall(in.memory_recall);
  if (!recall.empty()) {
    messages.push_back(
        InjectedMessage("msg-memory-recall-" + cycle_id, sd::kRoleSystem, std::move(recall)));
  }
  const auto& candidates = in.skill_routing.candidates;
  if (!candidates.empty()) {
    int64_t allowance = h - kept_tokens;
    std::vector<sd::SkillCandidate> listed;
    size_t k = 0;
    for (; k < candidates.size(); ++k) {
      listed.push_back(candidates[k]);
      if (EstimateStringTokens(FormatSkillCandidates(listed)) > allowance) {
        listed.pop_back();
        break;
      }
    }
    if (k < candidates.size()) {
      std::vector<sd::SkillCandidate> dropped(candidates.begin() + static_cast<long>(k),
                                              candidates.end());
      int64_t price = 0;
      for (const auto& c : dropped) price += EstimateStringTokens(FormatSkillCandidateLine(c));
      if (observers_.skill_candidate_drop) observers_.skill_candidate_drop(dropped, price);
    }
    if (!listed.empty()) {
      messages.push_back(InjectedMessage("msg-skill-candidates-" + cycle_id, sd::kRoleUser,
                                         FormatSkillCandidates(listed)));
      if (observers_.skill_candidate) {
        observers_.skill_candidate(in.session_id, in.turn_snapshot.turn_id, listed);
      }
    }
  }
  if (media_) {
    messages = in.suppress_media
                   ? media_->SuppressMedia(std::move(messages))
                   : media_->PrepareMessages(ctx, in.artifact_store, std::move(messages));
  }

  sd::ModelRequest req;
  req.request_id = sd::RequestID("req_" + base::RandomHex(8));
  int64_t estimate = 0;
  for (const auto& c : system) estimate += estimator_.Estimate({c});
  for (const auto& m : messages) {
    estimate += EstimateContents(m.content, InlineMediaTokens, true) + 4;
  }
  estimate += EstimateToolDefinitionTokens(cycle.tools);
  req.estimated_prompt_tokens = estimate;
  req.turn_id = in.turn_snapshot.turn_id;
  req.cycle_id = cycle.cycle_id;
  req.session_id = in.session_id;
  req.model = model;
  req.protocol_id = cycle.protocol_id;
  req.system = std::move(system);
  req.messages = std::move(messages);
  req.tools = cycle.tools;
  req.temperature = in.temperature;
  req.top_p = in.top_p;
  req.max_tokens = in.max_tokens;
  return req;
}

}  // namespace oru::agent::context
