// The context compiler: turns the inputs of one model call into the request, within the model's
// budget, keeping tool calls paired with their results.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/context/budget.h"
#include "agent/context/estimator.h"
#include "agent/context/rules.h"
#include "agent/context/shake.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/hooks.h"
#include "foundation/standard/model_request.h"
#include "foundation/standard/session.h"

namespace oru::agent::context {

// One recalled long-term memory.
struct MemoryRecall {
  sd::MemoryID id;
  std::string text;
};

// The artifact preparation of the tool framework, as far as the compiler uses it.
class MediaPreparer {
 public:
  virtual ~MediaPreparer() = default;
  // Only the newest media at or after the last user message stays inline; elsewhere media
  // become artifact references.
  virtual std::vector<sd::Message> PrepareMessages(const base::Context& ctx, ArtifactStore* store,
                                                   std::vector<sd::Message> messages) = 0;
  // Every media part replaced by a text note.
  virtual std::vector<sd::Message> SuppressMedia(std::vector<sd::Message> messages) = 0;
};

// The history and compactions are borrowed: they must outlive the compile.
struct BuildInput {
  sd::SessionID session_id;
  sd::BranchID branch_id;
  sd::NodeID head;
  sd::TurnSnapshot turn_snapshot;
  sd::CycleSnapshot cycle_snapshot;
  NodeList history;
  std::span<const sd::Compaction> compactions;
  std::string memory_summary;
  const sd::Goal* goal = nullptr;
  std::vector<MemoryRecall> memory_recall;
  const sd::TaskProgress* progress = nullptr;
  const sd::TaskState* task = nullptr;
  bool suppress_media = false;
  sd::SkillRouting skill_routing;
  std::vector<sd::SystemPromptSection> system_sections;
  std::vector<sd::Content> frozen_system;
  sd::ShakeConfig shake_config;
  sd::StickyRuleConfig sticky_rule_config;
  const RuleStore* rule_store = nullptr;
  ArtifactStore* artifact_store = nullptr;
  syntax::Engine* syntax = nullptr;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<int64_t> max_tokens;
};

using TruncationObserver = std::function<void(int64_t dropped_units, int64_t dropped_tokens)>;
using SkillCandidateDropObserver =
    std::function<void(const std::vector<sd::SkillCandidate>& dropped, int64_t tokens)>;
using SkillCandidateObserver = std::function<void(const sd::SessionID&, const sd::TurnID&,
                                                  const std::vector<sd::SkillCandidate>& listed)>;

struct CompilerObservers {
  TruncationObserver truncation;
  SkillCandidateDropObserver skill_candidate_drop;
  SkillCandidateObserver skill_candidate;
};

class Compiler;
using CompilerOption = std::function<void(Compiler&)>;
CompilerOption WithTruncationObserver(TruncationObserver f);
CompilerOption WithSkillCandidateDropObserver(SkillCandidateDropObserver f);
CompilerOption WithSkillCandidateObserver(SkillCandidateObserver f);
// Without one, messages keep their media as they are.
CompilerOption WithMediaPreparer(std::shared_ptr<MediaPreparer> preparer);

// One per process, shared by all sessions; compiles run concurrently without a lock.
class Compiler {
 public:
  explicit Compiler(BudgetCalculator calc) : budget_calc_(calc) {}

  base::Result<sd::ModelRequest> CompileContext(const base::Context& ctx,
                                                const BuildInput& in) const;
  base::Result<sd::ModelRequest> Compile(const BuildInput& in) const;

  // Replaced atomically; a compile in progress sees it at its next use.
  void SetContextRanker(std::shared_ptr<sd::ContextRanker> ranker);
  std::shared_ptr<sd::ContextRanker> ContextRanker() const;
  CompilerObservers Observers() const { return observers_; }
  // The estimates of the messages compiled so far, for others pricing the same history.
  MessageCostCache& Costs() const { return costs_; }

 private:
  friend CompilerOption WithTruncationObserver(TruncationObserver f);
  friend CompilerOption WithSkillCandidateDropObserver(SkillCandidateDropObserver f);
  friend CompilerOption WithSkillCandidateObserver(SkillCandidateObserver f);
  friend CompilerOption WithMediaPreparer(std::shared_ptr<MediaPreparer> preparer);

  ConservativeEstimator estimator_;
  BudgetCalculator budget_calc_;
  std::atomic<std::shared_ptr<sd::ContextRanker>> ranker_;
  mutable MessageCostCache costs_;
  CompilerObservers observers_;
  std::shared_ptr<MediaPreparer> media_;
};

// Without a calculator: 4000/6000/6000 and a margin of 2000.
std::unique_ptr<Compiler> NewCompilerWithBudgetCalculator(
    std::optional<BudgetCalculator> calc, const std::vector<CompilerOption>& options = {});

// The same operations on a compiler that may be absent.
void SetContextRanker(Compiler* compiler, std::shared_ptr<sd::ContextRanker> ranker);
std::shared_ptr<sd::ContextRanker> ContextRankerOf(const Compiler* compiler);
CompilerObservers ObserversOf(const Compiler* compiler);

// The compaction whose Through node lies latest in the history, or null.
const sd::Compaction* FindApplicableCompaction(const NodeList& history,
                                               std::span<const sd::Compaction> compactions);

// "skill context", "memory context" or "system prompt".
std::string SectionCategory(std::string_view section_id);
std::string FormatMemoryRecall(const std::vector<MemoryRecall>& recall);
std::string FormatSkillCandidateLine(const sd::SkillCandidate& candidate);
std::string FormatSkillCandidates(const std::vector<sd::SkillCandidate>& candidates);
// Shortens the current instruction to the history budget.
SemanticUnit TruncateUserUnit(const SemanticUnit& unit, int64_t history_budget);

inline constexpr std::string_view kInstructionTruncatedMarker =
    "\n[...current instruction truncated to fit the context budget...]";

}  // namespace oru::agent::context
