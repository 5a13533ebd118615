// The tool contract: what a tool says about itself (ToolDefinition), the call it executes
// (ToolRequest) and what comes back (ToolResult), plus the names other agents use for tools.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/message.h"
#include "foundation/standard/model.h"
#include "foundation/standard/presentation.h"
#include "foundation/standard/process_state.h"

namespace oru::foundation::standard {

using ToolSource = TypedString<struct ToolSourceTag>;
inline constexpr ToolSource::Literal kToolSourceNative{"native"};
inline constexpr ToolSource::Literal kToolSourceInternal{"internal"};
inline constexpr ToolSource::Literal kToolSourceMCP{"mcp"};

using ToolEffectClass = TypedString<struct ToolEffectClassTag>;
inline constexpr ToolEffectClass::Literal kToolEffectReadOnly{"read_only"};
inline constexpr ToolEffectClass::Literal kToolEffectIdempotentWrite{"idempotent_write"};
inline constexpr ToolEffectClass::Literal kToolEffectNonIdempotentWrite{"non_idempotent_write"};
inline constexpr ToolEffectClass::Literal kToolEffectProcessTransition{"process_transition"};
inline constexpr ToolEffectClass::Literal kToolEffectUnknown{"unknown"};

using ToolIdempotency = TypedString<struct ToolIdempotencyTag>;
inline constexpr ToolIdempotency::Literal kToolIdempotencyPure{"pure"};
inline constexpr ToolIdempotency::Literal kToolIdempotencyIdempotent{"idempotent"};
inline constexpr ToolIdempotency::Literal kToolIdempotencyNonIdempotent{"non_idempotent"};
inline constexpr ToolIdempotency::Literal kToolIdempotencyUnknown{"unknown"};

// In rising order; the empty level ranks like "low".
using RiskLevel = TypedString<struct RiskLevelTag>;
inline constexpr RiskLevel::Literal kRiskLow{"low"};
inline constexpr RiskLevel::Literal kRiskMedium{"medium"};
inline constexpr RiskLevel::Literal kRiskHigh{"high"};
inline constexpr RiskLevel::Literal kRiskCritical{"critical"};

// Any value other than these is treated like "parallel".
using ToolConcurrencyPolicy = TypedString<struct ToolConcurrencyPolicyTag>;
inline constexpr ToolConcurrencyPolicy::Literal kConcurrencyParallel{"parallel"};
inline constexpr ToolConcurrencyPolicy::Literal kConcurrencyResourceLocked{"resource_locked"};
inline constexpr ToolConcurrencyPolicy::Literal kConcurrencyExclusive{"exclusive"};
inline constexpr ToolConcurrencyPolicy::Literal kConcurrencyDetached{"detached"};

using OutputMode = TypedString<struct OutputModeTag>;
inline constexpr OutputMode::Literal kOutputModeInline{"inline"};
inline constexpr OutputMode::Literal kOutputModeInlineTruncated{"inline_truncated"};
inline constexpr OutputMode::Literal kOutputModeArtifact{"artifact"};

// A bit set of what a tool may affect; JSON form: the plain number.
struct ToolEffects {
  uint32_t bits = 0;

  // True when any bit of the mask is set.
  constexpr bool Has(ToolEffects mask) const { return (bits & mask.bits) != 0; }
  constexpr ToolEffects operator|(ToolEffects other) const { return {bits | other.bits}; }
  bool operator==(const ToolEffects&) const = default;
};

inline constexpr ToolEffects ToolEffectRead{1};
inline constexpr ToolEffects ToolEffectWrite{2};
inline constexpr ToolEffects ToolEffectProcess{4};
inline constexpr ToolEffects ToolEffectNetwork{8};
inline constexpr ToolEffects ToolEffectExternal{16};
inline constexpr ToolEffects ToolEffectGUI{32};

struct OutputPolicy {
  int64_t inline_limit = 0;  // most output kept inline before the rest goes to an artifact
  bool operator==(const OutputPolicy&) const = default;
};

struct ToolDefinition {
  ToolID id;
  std::string name;
  std::string description;
  base::RawJson parameters;  // JSON schema; may be empty
  ToolSource source;
  std::string search_hint;
  bool defer = false;
  bool always_load = false;
  std::vector<std::string> unlocks;
  ToolEffectClass effect;
  ToolEffects effects;
  ToolIdempotency idempotency;
  OutputPolicy output;
  int64_t timeout_ms = 0;  // 0: the runner's default
  RiskLevel risk;
  ToolConcurrencyPolicy concurrency;

  bool operator==(const ToolDefinition&) const = default;
};

// Lets a tool ask the user mid-run (title, detail): whether the user approved, or an error when
// no answer could be had. Absent means the tool cannot ask.
using ApprovalFunc = std::function<base::Result<bool>(
    const base::Context& ctx, std::string_view title, std::string_view detail)>;

struct ToolRequest {
  ToolExecutionID execution_id;
  SessionID session_id;
  TurnID turn_id;
  CycleID cycle_id;
  RequestID request_id;
  std::string call_id;
  int call_index = 0;
  std::string name;
  base::RawJson arguments;
  ApprovalFunc approval_func;  // never serialised
};

// A call made from inside another tool (such as the code runner).
struct NestedToolCall {
  std::string name;
  base::RawJson arguments;
  bool is_error = false;
  std::string text;
  int64_t duration_ms = 0;

  bool operator==(const NestedToolCall&) const = default;
};

struct ToolResult {
  ToolExecutionID execution_id;
  std::string call_id;
  int call_index = 0;
  std::string name;
  std::vector<Content> content;
  std::optional<ArtifactRef> artifact;
  bool is_error = false;
  bool truncated = false;
  OutputMode output_mode;
  int64_t duration_ms = 0;
  std::map<std::string, std::string> metadata;
  std::optional<Presentation> presentation;
  std::optional<ProcessStateTransition> process_transition;
  std::vector<NestedToolCall> nested;

  bool operator==(const ToolResult&) const = default;
};

// A capability the model can call. Ordinary failures are results with is_error set; an error
// return is for failures of the machinery.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolDefinition Definition() const = 0;
  virtual base::Result<ToolResult> Execute(const base::Context& ctx,
                                           const ToolRequest& request) = 0;
};

// Optional: a definition adjusted to a model, used when definitions are listed for it.
class ModelAwareTool {
 public:
  virtual ~ModelAwareTool() = default;
  virtual ToolDefinition DefinitionForModel(const Model& model) const = 0;
};

// Optional: the risk of one particular call.
class CallRiskTool {
 public:
  virtual ~CallRiskTool() = default;
  virtual RiskLevel RiskForCall(const ToolCallContent& call) const = 0;
};

// The tool's risk for the call when it rates calls, else the empty level.
RiskLevel CallRiskOf(const Tool& tool, const ToolCallContent& call);

// First failed rule as an error wrapping ErrInvalidContract.
base::Result<void> ValidateToolDefinition(const ToolDefinition& def);

// This program's name for a tool name other agents use (trimmed, lower-cased, then mapped).
std::string CanonicalToolName(std::string_view name);

void to_json(nlohmann::json& j, const ToolEffects& v);
void from_json(const nlohmann::json& j, ToolEffects& v);
void to_json(nlohmann::json& j, const OutputPolicy& v);
void from_json(const nlohmann::json& j, OutputPolicy& v);
void to_json(nlohmann::json& j, const ToolDefinition& v);
void from_json(const nlohmann::json& j, ToolDefinition& v);
void to_json(nlohmann::json& j, const ToolRequest& v);
void from_json(const nlohmann::json& j, ToolRequest& v);
void to_json(nlohmann::json& j, const NestedToolCall& v);
void from_json(const nlohmann::json& j, NestedToolCall& v);
void to_json(nlohmann::json& j, const ToolResult& v);
void from_json(const nlohmann::json& j, ToolResult& v);

}  // namespace oru::foundation::standard
