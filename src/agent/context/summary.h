// What a summarizing model is given, the deterministic compacted state of the replaced nodes,
// and the summary text rendered from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/compaction.h"
#include "foundation/standard/session.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

extern const std::string_view kCompactionSystemPrompt;
extern const std::string_view kFirstSummaryInstructions;
extern const std::string_view kUpdateSummaryInstructions;

std::string BuildCompactionSummarizationPrompt(const std::vector<sd::Node>& nodes,
                                               std::string_view previous_summary,
                                               std::string_view focus);
std::string SerializeConversationForSummary(const std::vector<sd::Node>& nodes);
// At most n characters, then a note of how many were cut.
std::string TruncateSummaryText(std::string_view text, size_t n);
sd::CompactedState GenerateCompactedState(const std::vector<sd::Node>& nodes,
                                          const sd::TaskProgress* progress);
std::string FormatCompactedState(const sd::CompactedState& state);

// The objective is one text; the record keeps it as a list of at most one entry.
std::string ObjectiveOf(const sd::CompactedState& state);
void SetObjective(sd::CompactedState& state, std::string objective);

}  // namespace oru::agent::context
