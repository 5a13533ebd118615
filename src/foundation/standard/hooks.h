// Judges a plugin may install to improve the agent's decisions (ranking memories, results,
// skills, tools and controls; judging progress, blockers, final answers, approvals and outside
// text), and two storage ports used beside them. Consumers hold each judge behind an
// atomically replaced reference and fall back to their built-in behaviour when none is
// installed or the judge fails. Implementations must be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/prompt_records.h"

namespace oru::foundation::standard {

// One candidate as shown to a judge.
struct RankedItem {
  std::string id;
  std::string text;

  bool operator==(const RankedItem&) const = default;
};

// A candidate in the judge's preference order; a ranker returns every candidate, best first.
struct RankedPlace {
  std::string id;
  bool keep = false;

  bool operator==(const RankedPlace&) const = default;
};

struct QueryExpansion {
  std::vector<std::string> queries;  // alternative search queries
  std::string note;

  bool operator==(const QueryExpansion&) const = default;
};

struct VisualAsset {
  std::string ref;     // the image's reference
  std::string format;  // the image format
  std::string data;

  bool operator==(const VisualAsset&) const = default;
};

// How much of an older unit of the conversation a request shows.
using ContextVisibility = TypedString<struct ContextVisibilityTag>;
inline constexpr ContextVisibility::Literal kContextVisibilityFull{"full"};
inline constexpr ContextVisibility::Literal kContextVisibilityDetailed{"detailed"};
inline constexpr ContextVisibility::Literal kContextVisibilityBrief{"brief"};
inline constexpr ContextVisibility::Literal kContextVisibilityHidden{"hidden"};

struct ContextUnitPlace {
  std::string id;
  ContextVisibility visibility;

  bool operator==(const ContextUnitPlace&) const = default;
};

struct AnswerVerification {
  std::vector<std::string> unsupported;  // claims the evidence does not support
  std::string detail;

  bool operator==(const AnswerVerification&) const = default;
};

struct ApprovalCallSummary {
  std::string tool;
  std::string arguments;
  std::string risk;
  std::string reason;  // why the call needs approval

  bool operator==(const ApprovalCallSummary&) const = default;
};

struct ApprovalClassification {
  double consistent = 0;  // how consistent the call is with the request
  ApprovalDecision recommended;
  double recommendation_confidence = 0;
  std::string reason;

  bool operator==(const ApprovalClassification&) const = default;
};

struct GuardVerdict {
  bool risky = false;
  double probability = 0;
  std::string reason;

  bool operator==(const GuardVerdict&) const = default;
};

// Reads a skill's body for a scorer.
class ExcerptSource {
 public:
  virtual ~ExcerptSource() = default;
  virtual base::Result<std::string> Excerpt(uint64_t revision, const SkillID& skill) = 0;
};

struct SkillQuery {
  uint64_t revision = 0;  // the skill set's revision
  std::string text;       // the request
  std::vector<SkillSummary> summaries;
  std::shared_ptr<ExcerptSource> excerpts;
};

using RankedItems = std::vector<RankedItem>;
using RankedPlaces = std::vector<RankedPlace>;

// Scores are between 0 and 1.

class MemoryRanker {
 public:
  virtual ~MemoryRanker() = default;
  virtual base::Result<RankedPlaces> RankMemories(const base::Context& ctx,
                                                  std::string_view request,
                                                  const RankedItems& candidates) = 0;
};

class MemoryDigestJudge {
 public:
  virtual ~MemoryDigestJudge() = default;
  // Whether the standing-memory digest should be shown.
  virtual base::Result<bool> DigestRelevant(const base::Context& ctx, std::string_view request,
                                            std::string_view digest) = 0;
};

class MemoryPrefilter {
 public:
  virtual ~MemoryPrefilter() = default;
  // How much durable value worth extracting the rollout holds.
  virtual base::Result<double> MemoryValue(const base::Context& ctx, std::string_view rollout) = 0;
};

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  virtual base::Result<QueryExpansion> ExpandQuery(const base::Context& ctx,
                                                   std::string_view query) = 0;
};

class SearchRanker {
 public:
  virtual ~SearchRanker() = default;
  virtual base::Result<RankedPlaces> RankResults(const base::Context& ctx, std::string_view query,
                                                 const RankedItems& results) = 0;
};

class SkillResultRanker {
 public:
  virtual ~SkillResultRanker() = default;
  virtual base::Result<RankedPlaces> RankSkillResults(const base::Context& ctx,
                                                      std::string_view query,
                                                      const RankedItems& results) = 0;
};

class SkillScorer {
 public:
  virtual ~SkillScorer() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::map<SkillID, double>> Scores(const base::Context& ctx,
                                                         const SkillQuery& query) = 0;
};

class ToolRanker {
 public:
  virtual ~ToolRanker() = default;
  virtual base::Result<RankedPlaces> RankTools(const base::Context& ctx, std::string_view request,
                                               const RankedItems& tools) = 0;
};

class UIControlRanker {
 public:
  virtual ~UIControlRanker() = default;
  virtual base::Result<RankedPlaces> RankUIControls(const base::Context& ctx,
                                                    std::string_view request,
                                                    std::string_view surface,
                                                    const RankedItems& controls) = 0;
};

// Never installed on its own: a consumer holding a UIControlRanker checks whether the same
// object also implements this.
class VisualUIControlRanker {
 public:
  virtual ~VisualUIControlRanker() = default;
  virtual base::Result<RankedPlaces> RankUIControlsVisual(const base::Context& ctx,
                                                          std::string_view request,
                                                          std::string_view surface,
                                                          const RankedItems& controls,
                                                          const VisualAsset& screenshot) = 0;
};

class ContextRanker {
 public:
  virtual ~ContextRanker() = default;
  virtual base::Result<RankedPlaces> RankContext(const base::Context& ctx, std::string_view request,
                                                 const RankedItems& units) = 0;
};

// Never installed on its own: a consumer holding a ContextRanker checks whether the same
// object also implements this.
class ContextVisibilityScorer {
 public:
  virtual ~ContextVisibilityScorer() = default;
  virtual base::Result<std::vector<ContextUnitPlace>> RankContextVisibility(
      const base::Context& ctx, std::string_view request, const RankedItems& units) = 0;
};

class ProgressScorer {
 public:
  virtual ~ProgressScorer() = default;
  // How much the recent steps make progress.
  virtual base::Result<double> Progress(const base::Context& ctx, std::string_view request,
                                        const std::vector<std::string>& recent_steps) = 0;
};

class BlockerClassifier {
 public:
  virtual ~BlockerClassifier() = default;
  // How much the blocker needs the user.
  virtual base::Result<double> NeedsUser(const base::Context& ctx, std::string_view request,
                                         const std::vector<std::string>& problems) = 0;
};

class FinalResponseClassifier {
 public:
  virtual ~FinalResponseClassifier() = default;
  // How much the answer is a genuine closing response.
  virtual base::Result<double> IsFinalResponse(const base::Context& ctx, std::string_view request,
                                               std::string_view answer,
                                               const std::vector<std::string>& open_steps) = 0;
};

class AnswerVerifier {
 public:
  virtual ~AnswerVerifier() = default;
  virtual base::Result<AnswerVerification> VerifyAnswer(
      const base::Context& ctx, std::string_view request, std::string_view answer,
      const std::vector<std::string>& evidence) = 0;
};

class ApprovalClassifier {
 public:
  virtual ~ApprovalClassifier() = default;
  virtual base::Result<ApprovalClassification> JudgeApproval(const base::Context& ctx,
                                                             std::string_view request,
                                                             const ApprovalCallSummary& call) = 0;
};

class ContentGuard {
 public:
  virtual ~ContentGuard() = default;
  // Whether outside text tries to instruct the assistant or exposes secrets.
  virtual base::Result<GuardVerdict> Inspect(const base::Context& ctx, std::string_view source,
                                             std::string_view text) = 0;
};

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;
  virtual base::Result<ArtifactRef> PutArtifact(const base::Context& ctx, std::string_view name,
                                                std::string_view media_type,
                                                std::string_view bytes) = 0;
  virtual base::Result<std::string> ReadArtifact(const base::Context& ctx, const ArtifactID& id,
                                                 int64_t offset, int64_t limit) = 0;
};

}  // namespace oru::foundation::standard
