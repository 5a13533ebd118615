// The judges' part of a turn controller's observation: progress judged over the turn's recent
// steps, and classifiers that settle doubtful final answers and blockers before the evaluator.
#include <fmt/format.h>

#include "agent/runtime/turn_controller.h"
#include "base/ascii.h"
#include "foundation/standard/approval.h"

namespace oru::agent::runtime {

namespace task = foundation::task;
namespace log = foundation::log;

namespace {

constexpr size_t kProgressWindow = 12;
constexpr double kProgressLow = 0.2;
constexpr int kProgressStrikes = 2;
constexpr double kClassifiedYes = 0.75;
constexpr double kClassifiedNo = 0.25;

bool running(const std::optional<st::TaskState>& t) {
  return t && t->status.String() == "running";
}

bool openStep(const st::TaskStep& s) {
  const std::string& v = s.status.String();
  return v == "pending" || v == "active" || v == "blocked";
}

}  // namespace

void TurnControllerImpl::observeProgress(turnState& ts, const task::CycleOutcome& outcome) {
  for (const auto& call : outcome.tool_calls) {
    std::string text = call.name + " ";
    if (!call.arguments.Empty()) text += st::CanonicalArgumentsHash(call.arguments.Bytes());
    for (const auto& r : outcome.tool_results) {
      if (r.call_id != call.id) continue;
      text += r.is_error ? " \u2192 error: " : " \u2192 ok: ";
      for (const auto& c : r.content)
        if (c.type == st::kContentText && c.text) text += c.text->text;
      break;
    }
    ts.steps.push_back(st::RankedItem{call.id, std::move(text)});
  }
}

std::pair<bool, double> judgeProgress(const base::Context& ctx, st::ProgressScorer* scorer,
                                      std::string_view request,
                                      const std::vector<st::RankedItem>& window, uint64_t cycleNo,
                                      const log::BaseLogger& logger) {
  if (!scorer || window.empty() || cycleNo < 6 || cycleNo % 3 != 0) return {false, 0};
  std::vector<std::string> steps;
  for (const auto& s : window) steps.push_back(s.text);
  auto p = scorer->Progress(ctx, request, steps);
  if (!p) {
    logger.Debug("progress judgement unavailable", log::String("component", "runtime"),
                 log::String("error", p.error().Message()));
    return {false, 0};
  }
  return {true, *p};
}

void TurnControllerImpl::judgeProgress(const base::Context& ctx, turnState& ts,
                                       task::CycleOutcome& outcome) {
  if (ts.steps.empty() || !deps_.progressScore) return;
  std::shared_ptr<st::ProgressScorer> scorer = deps_.progressScore();
  if (!scorer) return;
  size_t n = std::min(ts.steps.size(), kProgressWindow);
  std::vector<st::RankedItem> window(ts.steps.end() - static_cast<long>(n), ts.steps.end());
  auto [judged, likelihood] = runtime::judgeProgress(ctx, scorer.get(),
                                                     ts.snapshot.original_request, window,
                                                     outcome.cycle_no, logger_);
  if (!judged) return;
  if (likelihood >= kProgressLow) {
    ts.noProgressStrikes = 0;
    return;
  }
  ts.noProgressStrikes++;
  auto attrs = [&](std::string_view msg) {
    logger_.Info(msg, log::String("component", "runtime"),
                 log::String("session_id", ts.snapshot.session_id.String()),
                 log::String("turn_id", ts.snapshot.turn_id.String()),
                 log::Float64("progress_likelihood", likelihood),
                 log::Int("strike", ts.noProgressStrikes));
  };
  if (ts.noProgressStrikes < kProgressStrikes) {
    attrs("turn judged unproductive once");
    return;
  }
  outcome.no_progress = true;
  outcome.no_progress_detail = fmt::format(
      "a ZizuVeve check reads the last {} steps as no longer advancing the request (progress "
      "likelihood {:.2f}, {} consecutive judgements)",
      n, likelihood, ts.noProgressStrikes);
  attrs("turn judged unproductive");
}

void TurnControllerImpl::enhanceDecisionSignals(const base::Context& ctx, turnState& ts,
                                                task::CycleOutcome& outcome) {
  bool blocked = false;
  if (ts.task)
    for (const auto& s : ts.task->plan.steps)
      if (s.status.String() == "blocked") blocked = true;
  if (blocked)
    classifyBlocker(ctx, ts, outcome);
  else
    classifyFinalResponse(ctx, ts, outcome);
}

void TurnControllerImpl::classifyBlocker(const base::Context& ctx, turnState& ts,
                                         task::CycleOutcome& outcome) {
  if (!running(ts.task)) return;
  const auto& problems = ts.task->progress.problems;
  // A problem that names the user already reads as needing the user.
  if (problems.empty() || task::NeedsUser(problems)) return;
  std::shared_ptr<st::BlockerClassifier> c = deps_.blockerClassify ? deps_.blockerClassify() : nullptr;
  if (!c) return;
  auto likelihood = c->NeedsUser(ctx, ts.snapshot.original_request, problems);
  if (!likelihood) {
    logger_.Debug("blocker classification unavailable", log::String("component", "runtime"),
                  log::String("error", likelihood.error().Message()));
    return;
  }
  if (*likelihood >= kClassifiedYes) outcome.blocker_needs_user = true;
}

void TurnControllerImpl::classifyFinalResponse(const base::Context& ctx, turnState& ts,
                                               task::CycleOutcome& outcome) {
  if (!outcome.assistant || !outcome.tool_calls.empty() || !deps_.finalClassify) return;
  if (ts.task && !running(ts.task)) return;
  std::string text;
  for (const auto& c : outcome.assistant->content)
    if (c.type == st::kContentText && c.text) text += c.text->text;
  text = std::string(base::ascii::TrimSpace(text));
  if (text.empty()) return;
  std::vector<std::string> open;
  if (ts.task)
    for (const auto& s : ts.task->plan.steps)
      if (openStep(s)) open.push_back(s.description);
  bool colon = text.ends_with(":") || text.ends_with("\uFF1A");
  bool doubtful = (!outcome.final_like_response && colon) ||
                  (outcome.final_like_response && !open.empty());
  if (!doubtful) return;
  std::shared_ptr<st::FinalResponseClassifier> c = deps_.finalClassify();
  if (!c) return;
  auto likelihood = c->IsFinalResponse(ctx, ts.snapshot.original_request, text, open);
  if (!likelihood) {
    logger_.Debug("final response classification unavailable",
                  log::String("component", "runtime"),
                  log::String("error", likelihood.error().Message()));
    return;
  }
  if (*likelihood >= kClassifiedYes)
    outcome.final_like_response = true;
  else if (*likelihood <= kClassifiedNo)
    outcome.final_like_response = false;
}

}  // namespace oru::agent::runtime
