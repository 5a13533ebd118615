// Journal records of tool executions (written when a call starts and again when it ends) and
// the context hook through which a running tool reports live output.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

using ToolExecutionStatus = TypedString<struct ToolExecutionStatusTag>;
inline constexpr ToolExecutionStatus::Literal kToolExecutionStarted{"started"};
inline constexpr ToolExecutionStatus::Literal kToolExecutionCompleted{"completed"};
inline constexpr ToolExecutionStatus::Literal kToolExecutionFailed{"failed"};
inline constexpr ToolExecutionStatus::Literal kToolExecutionUncertain{"uncertain"};

// Transient event type of live tool output.
inline constexpr std::string_view kToolOutputDeltaEvent = "tool_output_delta";

struct ToolExecutionReceipt {
  ToolExecutionID execution_id;
  TurnID turn_id;
  CycleID cycle_id;
  std::string call_id;  // the model's call id
  int call_index = 0;
  std::string tool_name;
  ToolExecutionID nested_of;  // the enclosing execution of a nested call
  ToolEffectClass effect;
  ToolExecutionStatus status;
  std::string args;
  std::string refusal;
  Time started_at = base::ZeroTime();
  std::optional<Time> completed_at;
  std::string reconcile_ref;

  ToolExecutionReceipt Clone() const { return *this; }
  bool operator==(const ToolExecutionReceipt&) const = default;
};

// Executions a resumed turn has to reconcile: started and not finished, and those whose
// outcome is unknown.
struct ToolExecutionProjection {
  std::map<ToolExecutionID, ToolExecutionReceipt> pending;
  std::map<ToolExecutionID, ToolExecutionReceipt> uncertain;

  bool IsZero() const { return pending.empty() && uncertain.empty(); }
  bool operator==(const ToolExecutionProjection&) const = default;
};

// One chunk of live output of a running call.
struct ToolOutputDelta {
  ToolExecutionID execution_id;
  std::string call_id;
  std::string name;  // the tool name
  std::string text;

  bool operator==(const ToolOutputDelta&) const = default;
};

using ToolOutputReporter = std::function<void(std::string_view text)>;

// A context carrying the reporter; an empty reporter leaves the context unchanged.
base::Context WithToolOutputReporter(const base::Context& ctx, ToolOutputReporter reporter);
// Hands non-empty text, made valid UTF-8, to the context's reporter, if any.
void ReportToolOutput(const base::Context& ctx, std::string_view text);

void to_json(nlohmann::json& j, const ToolExecutionReceipt& v);
void from_json(const nlohmann::json& j, ToolExecutionReceipt& v);
// A receipt read from the strict JSON text of an object as from_json reads it, without building
// a value; nothing when the text holds a form that only from_json decides.
std::optional<ToolExecutionReceipt> ReceiptFromStrictObject(std::string_view text);
void to_json(nlohmann::json& j, const ToolExecutionProjection& v);
void from_json(const nlohmann::json& j, ToolExecutionProjection& v);
void to_json(nlohmann::json& j, const ToolOutputDelta& v);
void from_json(const nlohmann::json& j, ToolOutputDelta& v);

}  // namespace oru::foundation::standard
