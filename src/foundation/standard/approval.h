// Approval requests for tool calls and questions to the user, the answers to them, and the
// canonical hash that binds an answer to the exact arguments of the call it was given for.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

using ApprovalScope = TypedString<struct ApprovalScopeTag>;
inline constexpr ApprovalScope::Literal kApprovalScopeOnce{"once"};
inline constexpr ApprovalScope::Literal kApprovalScopeTurn{"turn"};
inline constexpr ApprovalScope::Literal kApprovalScopeSession{"session"};
inline constexpr ApprovalScope::Literal kApprovalScopePattern{"pattern"};

// "ask" is only a recommendation (no advice either way); a request that resolves itself by it
// is rejected.
using ApprovalDecision = TypedString<struct ApprovalDecisionTag>;
inline constexpr ApprovalDecision::Literal kApprovalAllow{"allow"};
inline constexpr ApprovalDecision::Literal kApprovalReject{"reject"};
inline constexpr ApprovalDecision::Literal kApprovalModify{"modify"};
inline constexpr ApprovalDecision::Literal kApprovalAsk{"ask"};

inline constexpr std::string_view kApprovalActionExecuteTool = "execute_tool";
inline constexpr std::string_view kApprovalActionAskUser = "ask_user";
// DecidedBy of a request that resolved itself.
inline constexpr std::string_view kApprovalDecidedByTimeout = "timeout";
inline constexpr std::string_view kRecommendationSourceClassifier = "classifier";
inline constexpr std::string_view kRecommendationSourceFallback = "fallback";

// Descriptions the ask tool gives the model in its parameter schema.
inline constexpr std::string_view kAskHeaderDescription = "Heading";
inline constexpr std::string_view kAskOptionsDescription =
    "Choices. Put a recommended one first, with (Recommended) in its label";
inline constexpr std::string_view kAskMultiSelectDescription = "Allow several selections";
inline constexpr std::string_view kAskOptionDescriptionDescription = "Tradeoff, one sentence";
inline constexpr std::string_view kAskOptionPreviewDescription =
    "Optional preview rendered when this option is focused (mockup, code, diagram)";
inline constexpr std::string_view kAskAnnotationsDescription =
    "Per-question annotations recorded by the UI";

struct ApprovalRecommendation {
  ApprovalDecision decision;
  std::string rationale;
  std::string source;  // "classifier" or "fallback"
  double confidence = 0;

  ApprovalRecommendation Clone() const { return *this; }
  bool operator==(const ApprovalRecommendation&) const = default;
};

struct AskOption {
  std::string label;
  std::string description;
  std::string preview;

  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  std::string id;
  std::string question;
  std::string header;
  std::vector<AskOption> options;
  bool multi_select = false;  // decoded from "multi_select" or "multiSelect"

  bool operator==(const AskQuestion&) const = default;
};

struct AskAnnotation {
  std::string preview;
  std::string notes;

  bool operator==(const AskAnnotation&) const = default;
};

struct AskAnswer {
  std::string id;  // the question's id
  std::vector<std::string> selected;
  std::string custom;
  std::map<std::string, AskAnnotation> annotations;

  bool operator==(const AskAnswer&) const = default;
};

struct ApprovalRequest {
  ApprovalID id;  // "approval-" + execution id
  SessionID session_id;
  TurnID turn_id;
  CycleID cycle_id;
  ToolExecutionID execution_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string action;  // "execute_tool" or "ask_user"
  std::string description;
  RiskLevel risk;
  base::RawJson arguments;     // as the model sent them
  std::string arguments_hash;  // CanonicalArgumentsHash(arguments)
  std::vector<AskQuestion> questions;
  std::vector<ApprovalScope> allowed_scopes;  // in offer order
  Time created_at = base::ZeroTime();
  std::optional<ApprovalRecommendation> recommendation;
  int64_t timeout_seconds = 0;  // then the request resolves itself by the recommendation

  ApprovalRequest Clone() const { return *this; }
  bool operator==(const ApprovalRequest&) const = default;
};

struct ApprovalResponse {
  ApprovalID approval_id;
  std::string tool_call_id;    // when given, must equal the request's
  std::string arguments_hash;  // when given, must equal the request's
  ApprovalDecision decision;
  ApprovalScope scope;
  base::RawJson modified_arguments;  // for "modify"
  std::string pattern;               // for scope "pattern"
  std::vector<AskAnswer> answers;
  Time resolved_at = base::ZeroTime();
  std::string decided_by;  // "timeout" when the request resolved itself

  bool operator==(const ApprovalResponse&) const = default;
};

// The last request that resolved itself, kept for display.
struct AutoResolvedApproval {
  ApprovalDecision decision;
  std::string description;
  Time resolved_at = base::ZeroTime();

  bool IsZero() const {
    return decision.Empty() && description.empty() && base::IsZeroTime(resolved_at);
  }
  bool operator==(const AutoResolvedApproval&) const = default;
};

// SHA-256 (64 lower-case hex digits) of the arguments in RFC 8785 canonical form, except that
// integer literals keep their written digits; arguments that cannot be canonicalised are
// hashed as given. Two spellings of the same arguments give the same hash.
std::string CanonicalArgumentsHash(std::string_view raw);

// Marks a context as carrying a call the user already approved, so that a tool does not ask
// for a further confirmation.
base::Context WithCallApproved(const base::Context& ctx);
bool CallApprovedFromContext(const base::Context& ctx);

void to_json(nlohmann::json& j, const ApprovalRecommendation& v);
void from_json(const nlohmann::json& j, ApprovalRecommendation& v);
void to_json(nlohmann::json& j, const AskOption& v);
void from_json(const nlohmann::json& j, AskOption& v);
void to_json(nlohmann::json& j, const AskQuestion& v);
void from_json(const nlohmann::json& j, AskQuestion& v);
void to_json(nlohmann::json& j, const AskAnnotation& v);
void from_json(const nlohmann::json& j, AskAnnotation& v);
void to_json(nlohmann::json& j, const AskAnswer& v);
void from_json(const nlohmann::json& j, AskAnswer& v);
void to_json(nlohmann::json& j, const ApprovalRequest& v);
void from_json(const nlohmann::json& j, ApprovalRequest& v);
void to_json(nlohmann::json& j, const ApprovalResponse& v);
void from_json(const nlohmann::json& j, ApprovalResponse& v);
void to_json(nlohmann::json& j, const AutoResolvedApproval& v);
void from_json(const nlohmann::json& j, AutoResolvedApproval& v);

}  // namespace oru::foundation::standard
