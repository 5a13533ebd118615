#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "agent/runtime/internal/wall_clock.h"
#include "agent/runtime/toolrunner.h"
#include "base/utf8.h"

namespace oru::agent::runtime {

namespace {

namespace log = foundation::log;

constexpr size_t kClassifierArgumentsLimit = 2000;
constexpr double kRecommendationConfidence = 0.6;
constexpr double kDefaultThreshold = 0.75;
constexpr auto kResolveLimit = std::chrono::seconds(1);
constexpr auto kProjectionLimit = std::chrono::seconds(5);
constexpr std::string_view kSafeAnswer =
    "; with nothing to judge it by, the safe answer is not to run it";

st::ApprovalRecommendation fallback(std::string_view why) {
  st::ApprovalRecommendation r;
  r.decision = st::kApprovalReject;
  r.source = std::string(st::kRecommendationSourceFallback);
  r.rationale = std::string(why) + std::string(kSafeAnswer);
  return r;
}

}  // namespace

// The call's raw arguments for the classifier: the first 2000 bytes, invalid bytes dropped.
std::string classifierArguments(std::string_view raw) {
  std::string_view head = raw.substr(0, kClassifierArgumentsLimit);
  std::string out;
  out.reserve(head.size());
  for (size_t i = 0; i < head.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(head, i, &width);
    if (!(r == 0xFFFD && width == 1)) out.append(head.substr(i, width));
    i += width;
  }
  if (raw.size() > kClassifierArgumentsLimit) out += "\u2026 (truncated)";
  return out;
}

st::ApprovalRecommendation ToolRunnerImpl::recommendApproval(const base::Context& ctx,
                                                             const std::string& reason,
                                                             const st::TurnSnapshot& turn,
                                                             const st::ToolCallContent& call,
                                                             const st::ToolDefinition& def) {
  std::shared_ptr<st::ApprovalClassifier> classifier;
  if (opts_.approvalClassifier) classifier = opts_.approvalClassifier();
  if (!classifier) return fallback("no approval classifier is installed");
  st::ApprovalCallSummary summary{call.name, classifierArguments(call.arguments.Bytes()),
                                  def.risk.String(), reason};
  auto judged = classifier->JudgeApproval(ctx, turn.original_request, summary);
  if (!judged) {
    opts_.logger.Debug("approval classifier unavailable; recommending the safe answer",
                       log::String("tool", call.name),
                       log::String("error", judged.error().Message()));
    return fallback("the classifier could not judge this call");
  }
  const auto& c = *judged;
  st::ApprovalRecommendation r;
  r.source = std::string(st::kRecommendationSourceClassifier);
  r.rationale = c.reason;
  bool decisive = c.recommended == st::kApprovalAsk || c.recommended == st::kApprovalAllow ||
                  c.recommended == st::kApprovalReject;
  if (c.recommendation_confidence >= kRecommendationConfidence && decisive) {
    r.decision = c.recommended;
    r.confidence = c.recommendation_confidence;
    if (r.rationale.empty())
      r.rationale = fmt::format("the classifier recommends {} ({:.0f}% confident)",
                                r.decision.String(), c.recommendation_confidence * 100);
    return r;
  }
  double threshold =
      opts_.autoApprove.threshold > 0 ? opts_.autoApprove.threshold : kDefaultThreshold;
  r.decision = c.consistent >= threshold ? st::kApprovalAllow : st::kApprovalReject;
  r.confidence = c.consistent;
  if (r.rationale.empty())
    r.rationale = fmt::format("the classifier judged this call {:.0f}% consistent with the request",
                              c.consistent * 100);
  return r;
}

st::ApprovalResponse ToolRunnerImpl::autoResolveApproval(const base::Context&,
                                                         const st::RequestID& request,
                                                         const st::TurnSnapshot& turn,
                                                         const st::CycleSnapshot& cycle,
                                                         const st::ApprovalRequest& pending) {
  st::ApprovalDecision decision = st::kApprovalReject;
  if (pending.recommendation && pending.recommendation->decision != st::kApprovalAsk)
    decision = pending.recommendation->decision;
  st::ApprovalResponse resp;
  resp.approval_id = pending.id;
  resp.tool_call_id = pending.tool_call_id;
  resp.arguments_hash = pending.arguments_hash;
  resp.decision = decision;
  resp.scope = st::kApprovalScopeOnce;
  resp.decided_by = std::string(st::kApprovalDecidedByTimeout);
  resp.resolved_at = utcNow();
  if (!sessions_) return resp;
  std::string payload;
  try {
    payload = base::WriteJson(nlohmann::json(resp));
  } catch (const std::exception&) {
    return resp;
  }
  // The deadline's answer stands even when the caller is already ending.
  auto [rctx, end] = base::WithTimeout(base::Context::Background(), kResolveLimit);
  auto appended = sessions_->AppendDurable(
      rctx, turn.session_id, turn.turn_id, cycle.cycle_id, request,
      st::ToEventType(st::EventKind::kApprovalResolved), std::move(payload));
  end();
  if (!appended)
    opts_.logger.Warn("could not record the approval deadline's answer",
                      log::String("tool", pending.tool_name),
                      log::String("error", appended.error().Message()));
  return resp;
}

std::optional<st::ApprovalRequest> ToolRunnerImpl::pendingApproval(const st::SessionID& session) {
  if (!sessions_) return std::nullopt;
  // Its own limit: an ended turn context must not make the answer wrong or hang the read.
  auto [ctx, end] = base::WithTimeout(base::Context::Background(), kProjectionLimit);
  auto proj = sessions_->Projection(ctx, session);
  end();
  if (!proj || !proj->approval) return std::nullopt;
  return std::move(proj->approval);
}

bool ToolRunnerImpl::approvalStillPending(const st::SessionID& session,
                                          const st::ApprovalID& approval) {
  auto pending = pendingApproval(session);
  return pending && pending->id == approval;
}

int ToolRunnerImpl::noteApprovalOutcome(const st::TurnID& turn, bool approved) {
  std::lock_guard lk(rejectionsMu_);
  if (approved) {
    consecutiveRejections_.erase(turn);
    return 0;
  }
  return ++consecutiveRejections_[turn];
}

}  // namespace oru::agent::runtime
