// Compaction mechanics: which prefix of a branch may be summarised, how a stored compaction
// applies to a node list, how much a summarizer can be given, and the compaction records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/node_list.h"
#include "base/error.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/context_pressure.h"
#include "foundation/standard/model.h"
#include "foundation/standard/session.h"

namespace oru::agent::context {

namespace sd = foundation::standard;

class MessageCostCache;

struct CompactionInput {
  sd::SessionID session_id;
  sd::BranchID branch_id;
  sd::TurnID turn_id;  // empty between turns; its nodes are the current turn
  sd::CycleID cycle_id;
  std::optional<sd::Model> model;
  sd::ContextBudget budget;
  std::string instructions;
  std::string reason;  // "manual", "overflow", "hard" or "threshold"
  bool force = false;
};

struct CompactionResult {
  CompactionInput input;
  sd::Compaction compaction;
  int attempts = 0;
  bool degraded = false;  // the deterministic fallback made the record
};

// A failure with its stage, carried as the payload of a base::Error that wraps the cause.
struct CompactionError {
  std::string stage;  // "summarize" (retryable) or "persist"
  bool retryable = false;
};
inline constexpr std::string_view kCompactionStageSummarize = "summarize";
inline constexpr std::string_view kCompactionStagePersist = "persist";
// The stage alone, or "stage: cause".
base::Error NewCompactionError(std::string stage, std::optional<base::Error> cause, bool retryable);
// ("", false) for no error; ("context", false) for a cancellation or deadline; the carried stage;
// else ("unknown", true).
std::pair<std::string, bool> ClassifyCompactionError(const std::optional<base::Error>& err);

// The nodes to compact (empty when no safe, worthwhile prefix exists). The capacity is in force
// when above 0; the floor (nodes an earlier compaction kept in front) when 1 or more.
std::vector<sd::Node> SelectCompactionPrefix(const std::vector<sd::Node>& nodes,
                                             const sd::TurnID& current_turn, int64_t keep_target,
                                             int64_t capacity = 0, int64_t floor = 0);
// How many leading nodes SelectCompactionPrefix would give, without copying them; a cache
// spares re-estimating nodes seen before.
size_t SelectCompactionPrefixLength(const NodeList& nodes, const sd::TurnID& current_turn,
                                    int64_t keep_target, int64_t capacity = 0, int64_t floor = 0,
                                    MessageCostCache* cache = nullptr);
// The cut index when the current turn itself no longer fits; 0 when none.
int OverflowBoundary(const std::vector<sd::Node>& nodes, int64_t keep_target, int64_t floor,
                     int64_t capacity);
// The kept nodes of the compacted range and everything after it, and the compaction applied.
std::pair<NodeList, const sd::Compaction*> ApplyCompaction(const NodeList& nodes,
                                                           const sd::Compaction* compaction);
// The leading nodes that fit the summarizer's window, and whether any were cut.
std::pair<std::vector<sd::Node>, bool> BoundSummarizerInput(const std::vector<sd::Node>& nodes,
                                                            std::string_view previous_summary,
                                                            std::string_view focus,
                                                            int64_t context_window,
                                                            int64_t reserved_output);
int64_t EstimateSerializedNodeTokens(const sd::Node& node);
sd::Compaction CreateCompaction(const sd::SessionID& session, const sd::BranchID& branch,
                                const sd::NodeID& from, const sd::NodeID& through,
                                const sd::TaskProgress* progress,
                                const std::vector<sd::Node>& nodes, std::string model,
                                std::string_view instructions);
// Earlier facts survive repeated compactions.
void MergePreviousCompaction(sd::Compaction& next, const sd::Compaction& previous);
// Trimmed; the last n characters when longer.
std::string TruncateKeepNewest(std::string_view text, size_t n);

}  // namespace oru::agent::context
