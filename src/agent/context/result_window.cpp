#include "agent/context/result_window.h"

#include <fmt/format.h>

#include "agent/context/estimator.h"

namespace oru::agent::context {

WindowedText PruneResultWindow(std::string_view text, int64_t threshold, int64_t head, int64_t tail,
                               std::string_view ref) {
  WindowedText unchanged{std::string(text), 0, false};
  // Cheap exits before counting: a byte count bounds the character count from above.
  if (static_cast<int64_t>(text.size()) <= threshold ||
      static_cast<int64_t>(text.size()) <= head + tail) {
    return unchanged;
  }
  auto n = static_cast<int64_t>(CharCount(text));
  if (n <= threshold || n <= head + tail) return unchanged;
  int64_t elided = n - head - tail;
  std::string marker =
      ref.empty()
          ? fmt::format("\n\n[...{} characters pruned...]\n\n", elided)
          : fmt::format(
                "\n\n[...{} characters pruned; full output stored at {} \u2014 read it to restore "
                "the elided detail...]\n\n",
                elided, ref);
  if (static_cast<int64_t>(CharCount(marker)) >= elided) return unchanged;
  std::string out;
  // When every byte is one character, bytes and characters coincide.
  bool bytewise = n == static_cast<int64_t>(text.size());
  std::string_view first =
      bytewise ? text.substr(0, head) : FirstChars(text, static_cast<size_t>(head));
  std::string_view last =
      bytewise ? text.substr(text.size() - tail) : LastChars(text, static_cast<size_t>(tail));
  out.reserve(first.size() + marker.size() + last.size());
  out.append(first).append(marker).append(last);
  // The head and tail hold exactly head and tail characters.
  if (head + static_cast<int64_t>(CharCount(marker)) + tail < n)
    return {std::move(out), elided, true};
  return unchanged;
}

base::Result<PruneOutput> ToolResultWindowPruner::Prune(const base::Context& ctx,
                                                        std::vector<SemanticUnit> units,
                                                        const PruneContext& pc) const {
  int64_t threshold =
      pc.config.result_window_threshold_chars > 0 ? pc.config.result_window_threshold_chars : 8192;
  int64_t head = std::max<int64_t>(0, pc.config.result_window_head_chars);
  int64_t tail = std::max<int64_t>(0, pc.config.result_window_tail_chars);
  if (head < 1 && tail < 1) {
    head = 4096;
    tail = 1024;
  }
  if (head + tail >= threshold) {
    head = 4096;
    tail = 1024;
  }
  PruneOutput out;
  for (size_t i = 0; i < units.size(); ++i) {
    SemanticUnit& unit = units[i];
    // Only batches hold tool messages: results without their call became notes.
    if (!Same(unit.type, kUnitToolCallBatch)) continue;
    RewriteToolResultContents(
        unit, static_cast<int>(i),
        [&](const UnitCoord& at, const sd::Content& part) -> std::optional<sd::Content> {
          const sd::ToolResultContent& result = *part.tool_result;
          if (IsArtifactReadback(result)) return std::nullopt;
          std::string scratch;
          std::string_view text = ResultTextView(result, scratch);
          // A byte count bounds the character count from above.
          if (static_cast<int64_t>(text.size()) <= threshold) return std::nullopt;
          ResultArtifact artifact =
              ReferenceOrStore(ctx, result, pc.artifact_store,
                               fmt::format("pruned_output_{}.log", result.tool_call_id), text);
          std::string ref = artifact.id.empty() ? "" : "artifact_id=" + artifact.id;
          std::optional<sd::ArtifactRef>& stored = artifact.stored;
          WindowedText w = PruneResultWindow(text, threshold, head, tail, ref);
          if (!w.applied) return std::nullopt;
          sd::Content replaced = SetResultText(part, w.text);
          if (stored) replaced.tool_result->artifact = std::move(stored);
          out.changes.push_back(
              PruneChange{UnitNodeID(unit), static_cast<int>(i), std::string(Name()),
                          fmt::format("tool result middle pruned ({} characters elided)", w.elided),
                          ResultTextTokens(unit, at, text), EstimateStringTokens(w.text), ref});
          return replaced;
        });
  }
  out.units = std::move(units);
  return out;
}

}  // namespace oru::agent::context
