#include "foundation/standard/approval.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/utf8.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

namespace {

const base::ContextKey<bool> kCallApprovedKey{"call-approved"};

}  // namespace

std::string CanonicalArgumentsHash(std::string_view raw) {
  // Integer literals keep their written digits so that large ids hash apart.
  if (!raw.empty()) {
    if (auto canonical = base::CanonicalJsonText(raw, base::JsonIntegers::kAsWritten)) {
      return base::Sha256Hex(*canonical);
    }
  }
  return base::Sha256Hex(raw);
}

base::Context WithCallApproved(const base::Context& ctx) {
  return base::WithValue(ctx, kCallApprovedKey, true);
}

bool CallApprovedFromContext(const base::Context& ctx) {
  const bool* v = ctx.Value(kCallApprovedKey);
  return v != nullptr && *v;
}

void to_json(nlohmann::json& j, const ApprovalRecommendation& v) {
  j = nlohmann::json{{"decision", v.decision}};
  if (!v.rationale.empty()) j["rationale"] = v.rationale;
  if (!v.source.empty()) j["source"] = v.source;
  if (v.confidence != 0) j["confidence"] = v.confidence;
}

void from_json(const nlohmann::json& j, ApprovalRecommendation& v) {
  using namespace jsonutil;
  RequireObject(j, "approval recommendation");
  Get(j, "decision", v.decision);
  Get(j, "rationale", v.rationale);
  Get(j, "source", v.source);
  Get(j, "confidence", v.confidence);
}

void to_json(nlohmann::json& j, const AskOption& v) {
  j = nlohmann::json{{"label", v.label}};
  if (!v.description.empty()) j["description"] = v.description;
  if (!v.preview.empty()) j["preview"] = v.preview;
}

void from_json(const nlohmann::json& j, AskOption& v) {
  using namespace jsonutil;
  RequireObject(j, "ask option");
  Get(j, "label", v.label);
  Get(j, "description", v.description);
  Get(j, "preview", v.preview);
}

void to_json(nlohmann::json& j, const AskQuestion& v) {
  j = nlohmann::json{{"id", v.id}, {"question", v.question}};
  if (!v.header.empty()) j["header"] = v.header;
  if (!v.options.empty()) j["options"] = v.options;
  if (v.multi_select) j["multi_select"] = true;
}

void from_json(const nlohmann::json& j, AskQuestion& v) {
  using namespace jsonutil;
  RequireObject(j, "ask question");
  Get(j, "id", v.id);
  Get(j, "question", v.question);
  Get(j, "header", v.header);
  Get(j, "options", v.options);
  bool snake = false;
  bool camel = false;
  Get(j, "multi_select", snake);
  Get(j, "multiSelect", camel);
  v.multi_select = snake || camel;
}

void to_json(nlohmann::json& j, const AskAnnotation& v) {
  j = nlohmann::json::object();
  if (!v.preview.empty()) j["preview"] = v.preview;
  if (!v.notes.empty()) j["notes"] = v.notes;
}

void from_json(const nlohmann::json& j, AskAnnotation& v) {
  using namespace jsonutil;
  RequireObject(j, "ask annotation");
  Get(j, "preview", v.preview);
  Get(j, "notes", v.notes);
}

void to_json(nlohmann::json& j, const AskAnswer& v) {
  j = nlohmann::json{{"id", v.id}};
  if (!v.selected.empty()) j["selected"] = v.selected;
  if (!v.custom.empty()) j["custom"] = v.custom;
  if (!v.annotations.empty()) j["annotations"] = v.annotations;
}

void from_json(const nlohmann::json& j, AskAnswer& v) {
  using namespace jsonutil;
  RequireObject(j, "ask answer");
  Get(j, "id", v.id);
  Get(j, "selected", v.selected);
  Get(j, "custom", v.custom);
  Get(j, "annotations", v.annotations);
}

void to_json(nlohmann::json& j, const ApprovalRequest& v) {
  using namespace jsonutil;
  j = nlohmann::json{
      {"id", v.id},
      {"session_id", v.session_id},
      {"turn_id", v.turn_id},
      {"cycle_id", v.cycle_id},
  };
  if (!v.execution_id.Empty()) j["execution_id"] = v.execution_id;
  if (!v.tool_call_id.empty()) j["tool_call_id"] = v.tool_call_id;
  if (!v.tool_name.empty()) j["tool_name"] = v.tool_name;
  j["action"] = v.action;
  j["description"] = v.description;
  j["risk"] = v.risk;
  if (!v.arguments.Empty()) j["arguments"] = Raw(v.arguments);
  if (!v.arguments_hash.empty()) j["arguments_hash"] = v.arguments_hash;
  if (!v.questions.empty()) j["questions"] = v.questions;
  j["allowed_scopes"] = v.allowed_scopes;
  j["created_at"] = TimeText(v.created_at);
  if (v.recommendation) j["recommendation"] = *v.recommendation;
  if (v.timeout_seconds != 0) j["timeout_seconds"] = v.timeout_seconds;
}

void from_json(const nlohmann::json& j, ApprovalRequest& v) {
  using namespace jsonutil;
  RequireObject(j, "approval request");
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "cycle_id", v.cycle_id);
  Get(j, "execution_id", v.execution_id);
  Get(j, "tool_call_id", v.tool_call_id);
  Get(j, "tool_name", v.tool_name);
  Get(j, "action", v.action);
  Get(j, "description", v.description);
  Get(j, "risk", v.risk);
  GetRaw(j, "arguments", v.arguments);
  Get(j, "arguments_hash", v.arguments_hash);
  Get(j, "questions", v.questions);
  Get(j, "allowed_scopes", v.allowed_scopes);
  GetTime(j, "created_at", v.created_at);
  Get(j, "recommendation", v.recommendation);
  Get(j, "timeout_seconds", v.timeout_seconds);
}

void to_json(nlohmann::json& j, const ApprovalResponse& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"approval_id", v.approval_id}};
  if (!v.tool_call_id.empty()) j["tool_call_id"] = v.tool_call_id;
  if (!v.arguments_hash.empty()) j["arguments_hash"] = v.arguments_hash;
  j["decision"] = v.decision;
  if (!v.scope.Empty()) j["scope"] = v.scope;
  if (!v.modified_arguments.Empty()) j["modified_arguments"] = Raw(v.modified_arguments);
  if (!v.pattern.empty()) j["pattern"] = v.pattern;
  if (!v.answers.empty()) j["answers"] = v.answers;
  j["resolved_at"] = TimeText(v.resolved_at);
  if (!v.decided_by.empty()) j["decided_by"] = v.decided_by;
}

void from_json(const nlohmann::json& j, ApprovalResponse& v) {
  using namespace jsonutil;
  RequireObject(j, "approval response");
  Get(j, "approval_id", v.approval_id);
  Get(j, "tool_call_id", v.tool_call_id);
  Get(j, "arguments_hash", v.arguments_hash);
  Get(j, "decision", v.decision);
  Get(j, "scope", v.scope);
  GetRaw(j, "modified_arguments", v.modified_arguments);
  Get(j, "pattern", v.pattern);
  Get(j, "answers", v.answers);
  GetTime(j, "resolved_at", v.resolved_at);
  Get(j, "decided_by", v.decided_by);
}

void to_json(nlohmann::json& j, const AutoResolvedApproval& v) {
  using namespace jsonutil;
  j = nlohmann::json{{"decision", v.decision}};
  if (!v.description.empty()) j["description"] = v.description;
  if (!base::IsZeroTime(v.resolved_at)) j["resolved_at"] = TimeText(v.resolved_at);
}

void from_json(const nlohmann::json& j, AutoResolvedApproval& v) {
  using namespace jsonutil;
  RequireObject(j, "auto-resolved approval");
  Get(j, "decision", v.decision);
  Get(j, "description", v.description);
  GetTime(j, "resolved_at", v.resolved_at);
}

}  // namespace oru::foundation::standard
