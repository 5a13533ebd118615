// The shake: a fixed pipeline of mechanical pruners that rewrite old tool results into short
// references or digests, applied only when it saves enough.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/context/semantic_unit.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/context_pressure.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/task_state.h"

namespace oru::agent::context {

// Where shortened results keep their full text.
class ArtifactStoreWriter {
 public:
  virtual ~ArtifactStoreWriter() = default;
  virtual base::Result<sd::ArtifactRef> PutArtifact(const base::Context& ctx, std::string_view name,
                                                    std::string_view media_type,
                                                    std::string_view data) = 0;
};

// A session's artifact store as the compiler is given it.
class ArtifactStore : public ArtifactStoreWriter {
 public:
  virtual base::Result<std::string> ReadArtifact(const base::Context& ctx, std::string_view id,
                                                 int64_t offset, int64_t limit) = 0;
};

// The code-graph subsystem's syntax engine, as far as the pruners use it.
namespace syntax {

struct Symbol {
  std::string kind;
  std::string name;
  int64_t start_line = 0;
  std::vector<Symbol> children;
};

struct Outline {
  std::string language;
  std::vector<Symbol> symbols;
  std::vector<std::string> diagnostics;
  bool truncated = false;
  std::string reason;
  // Symbols including all children.
  int64_t Count() const;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Absent for an unsupported language, a source above the parse bound or a failed parse.
  virtual std::optional<Outline> OutlineOf(const base::Context& ctx, std::string_view path,
                                           std::string_view source, bool fixes) = 0;
  // The supported language of the path's extension, or empty.
  virtual std::string LanguageOf(std::string_view path) const = 0;
};

}  // namespace syntax

class ResultIndex;

struct PruneContext {
  sd::ContextBudget budget;
  const sd::TaskState* task = nullptr;
  sd::TurnID turn_id;
  ArtifactStoreWriter* artifact_store = nullptr;
  int64_t protected_recent_tokens = 0;
  sd::ShakeConfig config;
  syntax::Engine* syntax = nullptr;
  // The older units' results, kept current by the pipeline between pruners; pruners called on
  // their own build one.
  const ResultIndex* results = nullptr;
};

struct PruneChange {
  sd::NodeID node_id;
  int unit_index = 0;
  std::string pruner;
  std::string reason;
  int64_t tokens_before = 0;
  int64_t tokens_after = 0;
  std::string recoverable_ref;
  bool operator==(const PruneChange&) const = default;
};
void to_json(nlohmann::json& j, const PruneChange& v);

struct PruneOutput {
  std::vector<SemanticUnit> units;
  std::vector<PruneChange> changes;
};

class ContextPruner {
 public:
  virtual ~ContextPruner() = default;
  virtual std::string_view Name() const = 0;
  // Same length and order as given.
  virtual base::Result<PruneOutput> Prune(const base::Context& ctx, std::vector<SemanticUnit> units,
                                          const PruneContext& pc) const = 0;
};

struct ShakeResult {
  std::vector<SemanticUnit> units;  // empty when skipped: the units given stand

  int64_t tokens_before = 0;
  int64_t tokens_after = 0;
  int64_t saved_tokens = 0;
  std::vector<PruneChange> changes;
  bool skipped = false;  // then no savings and no changes
};

class MechanicalShakePipeline {
 public:
  MechanicalShakePipeline(std::vector<const ContextPruner*> whole_history,
                          std::vector<const ContextPruner*> older_units)
      : whole_history_(std::move(whole_history)), older_units_(std::move(older_units)) {}

  // On error the result is empty and the caller keeps its units.
  base::Result<ShakeResult> Shake(const base::Context& ctx, const std::vector<SemanticUnit>& units,
                                  const PruneContext& pc) const;

 private:
  std::vector<const ContextPruner*> whole_history_;
  std::vector<const ContextPruner*> older_units_;
};

// The window pruner over all units, then the six pruners over the older ones.
MechanicalShakePipeline NewMechanicalShakePipeline();

// Shared rewriting of tool results.
struct UnitCoord {
  int unit = 0;
  int message = 0;
  int content = 0;
  bool operator==(const UnitCoord&) const = default;
};
// Returns a replacement for a tool-result part, or nothing to keep it.
using ResultRewrite =
    std::function<std::optional<sd::Content>(const UnitCoord&, const sd::Content&)>;
// Visits every tool-result part of the unit's tool messages; on any replacement the unit gets new
// messages for those concerned and its tokens re-estimated. True when it changed.
bool RewriteToolResultContents(SemanticUnit& unit, int unit_index, const ResultRewrite& rewrite);
// The texts of the result's text parts, concatenated.
std::string ResultText(const sd::ToolResultContent& result);
// The same without a copy when the result holds a single text part; scratch keeps the text
// otherwise.
std::string_view ResultTextView(const sd::ToolResultContent& result, std::string& scratch);
// The estimate of the result text at these coordinates, from the unit's cache when the
// message holds only that result with one text part.
int64_t ResultTextTokens(const SemanticUnit& unit, const UnitCoord& at, std::string_view text);
// A copy of the part whose result holds one text part (made valid UTF-8) and nothing else.
sd::Content SetResultText(const sd::Content& part, std::string_view text);
bool IsArtifactReadback(const sd::ToolResultContent& result);
struct ResultArtifact {
  std::string id;                         // empty when there is none
  std::optional<sd::ArtifactRef> stored;  // set when the text was stored now
};
// The result's own artifact, else the text stored under name when a store is given and the
// write succeeds.
ResultArtifact ReferenceOrStore(const base::Context& ctx, const sd::ToolResultContent& result,
                                ArtifactStoreWriter* store, std::string_view name,
                                std::string_view text);
// One tool result of a tool-call batch and what the pruners ask of it.
struct ResultEntry {
  UnitCoord at;
  const sd::ToolResultContent* result = nullptr;
  const sd::ToolCallContent* call = nullptr;  // in the same unit, else null
  std::string_view text;                      // the result text
  int64_t tokens = 0;                         // its estimate
  std::string owned;                          // the text when it had to be joined
};

// The results of the tool-call batches by unit; entries point into the units' messages, so a
// unit's entries are refreshed whenever the unit is rewritten.
class ResultIndex {
 public:
  explicit ResultIndex(const std::vector<SemanticUnit>& units);
  void Refresh(const std::vector<SemanticUnit>& units, int unit);
  // In unit, message and content order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& list : by_unit_) {
      for (const auto& e : list) f(e);
    }
  }

 private:
  std::vector<std::vector<ResultEntry>> by_unit_;
};

// The first node id of the unit, or empty.
sd::NodeID UnitNodeID(const SemanticUnit& unit);

}  // namespace oru::agent::context
