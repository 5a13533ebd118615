#include "agent/context/visibility.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "agent/context/estimator.h"
#include "base/utf8.h"

namespace oru::agent::context {

namespace {

size_t LevelLimit(const sd::ContextVisibility& level) {
  if (level == sd::kContextVisibilityDetailed) return 2400;
  if (level == sd::kContextVisibilityBrief) return 600;
  return 0;
}

}  // namespace

std::string ToolCallNames(const sd::Message& message) {
  std::string out;
  for (const auto& c : message.content) {
    if (!Same(c.type, sd::kContentToolCall) || !c.tool_call) continue;
    if (!out.empty()) out += ",";
    out += c.tool_call->name;
  }
  return out;
}

std::string VisibilityUnitText(const SemanticUnit& unit) {
  std::string out;
  for (const auto& m : unit.messages) {
    out += m->role.String();
    out += ": ";
    out += ContentText(m->content);
    std::string names = ToolCallNames(*m);
    if (!names.empty()) out += " calls=" + names;
    out += "\n";
  }
  return std::string(base::utf8::TrimSpace(out));
}

bool ApplyTextVisibility(SemanticUnit& unit, const sd::ContextVisibility& level_in) {
  sd::ContextVisibility level = level_in;
  if (Same(unit.type, kUnitUserMessage) && level == sd::kContextVisibilityHidden) {
    level = sd::kContextVisibilityBrief;
  }
  size_t limit = LevelLimit(level);
  bool changed = false;
  MessageList messages = unit.messages;
  for (auto& mp : messages) {
    std::optional<sd::Message> copy;
    for (size_t i = 0; i < mp->content.size(); ++i) {
      const sd::Content& c = mp->content[i];
      if (!c.text || base::utf8::TrimSpace(c.text->text).empty()) continue;
      const std::string& text = c.text->text;
      size_t n = CharCount(text);
      std::string replaced;
      if (level == sd::kContextVisibilityHidden) {
        replaced = fmt::format(
            "[Earlier {} turn hidden for this request: {} characters. It remains in the session "
            "log.]",
            mp->role.String(), n);
      } else if (n > limit) {
        replaced = fmt::format(
            "{}\n\n[Context shortened for this request: {} more characters elided. The full turn "
            "remains in the session log.]",
            FirstChars(text, limit), n - limit);
      } else {
        continue;
      }
      if (!copy) copy = *mp;
      copy->content[i].text = sd::TextContent{std::move(replaced)};
    }
    if (copy) {
      mp = OwnMessage(std::move(*copy));
      changed = true;
    }
  }
  if (!changed) return false;
  unit.messages = std::move(messages);
  EstimateUnit(unit);
  return true;
}

bool ApplyToolVisibility(const base::Context& ctx, const sd::ContextVisibility& level,
                         SemanticUnit& unit, const PruneContext& pc) {
  size_t limit = LevelLimit(level);
  bool hidden = level == sd::kContextVisibilityHidden;
  return RewriteToolResultContents(
      unit, 0, [&](const UnitCoord&, const sd::Content& part) -> std::optional<sd::Content> {
        const auto& r = *part.tool_result;
        if (IsArtifactReadback(r)) return std::nullopt;
        std::string scratch;
        std::string_view text = ResultTextView(r, scratch);
        if (base::utf8::TrimSpace(text).empty() ||
            text.find("characters pruned") != std::string_view::npos) {
          return std::nullopt;
        }
        size_t n = CharCount(text);
        if (!hidden && n <= limit) return std::nullopt;
        ResultArtifact artifact = ReferenceOrStore(
            ctx, r, pc.artifact_store,
            fmt::format("visibility_{}_{}.log", level.String(), r.tool_call_id), text);
        std::string suffix = artifact.id.empty() ? "" : " artifact_id=" + artifact.id;
        std::optional<sd::ArtifactRef>& stored = artifact.stored;
        std::string replaced =
            hidden
                ? fmt::format(
                      "[Context hidden for this request: {} result, {} characters.{} The full "
                      "result remains in the session log.]",
                      r.name, n, suffix)
                : fmt::format(
                      "{}\n\n[Context shortened for this request: {} more characters elided.{} The "
                      "full result remains in the session log.]",
                      FirstChars(text, limit), n - limit, suffix);
        sd::Content out = SetResultText(part, replaced);
        if (stored) out.tool_result->artifact = std::move(stored);
        return out;
      });
}

bool ApplyVisibilityLevel(const base::Context& ctx, const sd::ContextVisibility& level,
                          SemanticUnit& unit, const PruneContext& pc) {
  if (Same(unit.type, kUnitUserMessage) || Same(unit.type, kUnitAssistantText)) {
    return ApplyTextVisibility(unit, level);
  }
  if (Same(unit.type, kUnitToolCallBatch)) return ApplyToolVisibility(ctx, level, unit, pc);
  return false;
}

std::vector<SemanticUnit> ApplyContextVisibility(const base::Context& ctx,
                                                 sd::ContextVisibilityScorer* scorer,
                                                 std::string_view query_in,
                                                 std::vector<SemanticUnit> units,
                                                 int protected_start, const PruneContext& pc) {
  std::string_view query = base::utf8::TrimSpace(query_in);
  if (scorer == nullptr || query.empty() || protected_start <= 0 || pc.budget.history_budget <= 0) {
    return units;
  }
  int64_t total = 0;
  for (const auto& u : units) total += u.tokens;
  if (total <= pc.budget.history_budget) return units;
  int end = std::min<int>(protected_start, static_cast<int>(units.size()));
  std::vector<int> candidates;
  for (int i = 0; i < end; ++i) candidates.push_back(i);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](int a, int b) { return units[a].tokens > units[b].tokens; });
  if (candidates.size() > 40) candidates.resize(40);
  std::sort(candidates.begin(), candidates.end());
  sd::RankedItems items;
  for (int i : candidates) {
    std::string text = VisibilityUnitText(units[i]);
    if (text.empty()) continue;
    items.push_back(sd::RankedItem{std::to_string(i), std::string(FirstChars(text, 700))});
  }
  if (items.empty()) return units;
  auto places = scorer->RankContextVisibility(ctx, FirstChars(query, 2000), items);
  if (!places) return units;
  std::map<int, sd::ContextVisibility> levels;
  for (const auto& p : *places) {
    int idx = -1;
    std::string_view id = p.id;
    if (id.starts_with('+')) id.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), idx);
    if (id.empty() || ec != std::errc() || ptr != id.data() + id.size() || idx < 0 ||
        idx >= protected_start || idx >= static_cast<int>(units.size())) {
      continue;
    }
    levels[idx] = p.visibility;
  }
  if (levels.empty()) return units;
  for (const auto& [idx, level] : levels) {
    if (level.Empty() || level == sd::kContextVisibilityFull) continue;
    ApplyVisibilityLevel(ctx, level, units[idx], pc);
  }
  return units;
}

}  // namespace oru::agent::context
