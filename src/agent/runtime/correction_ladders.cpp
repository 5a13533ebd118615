/*
 * Gives a turn another chance before its decision stands, by writing a user-role message into the
 * session and turning the decision into "continue". The entry point is challenge, which tries the
 * truncation, loop advisory, closing answer and stall checks in that order and hands back the
 * decision untouched when none applies. Counters on turnState say how far each kind of correction
 * has gone, and they also number the message ids. Those ids are the lasting record:
 * restoreCorrectionLadders reads them back from the session tree to refill the counters, so the id
 * format and its parser must change together.
 */
#include "agent/runtime/correction_ladders.h"

#include <charconv>

#include <fmt/format.h>

#include "agent/runtime/internal/wall_clock.h"
#include "agent/runtime/turn_controller.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace oru::agent::runtime {

namespace task = foundation::task;
namespace log = foundation::log;

namespace {

// Text blocks are joined with nothing between them, and blocks of other types or without text are
// skipped. An outcome without an assistant message gives an empty string.
std::string assistantText(const task::CycleOutcome& outcome) {
  std::string out;
  if (!outcome.assistant) return out;
  for (const auto& c : outcome.assistant->content)
    if (c.type == st::kContentText && c.text) out += c.text->text;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// An empty summary adds nothing, so callers never produce empty brackets. Claims "a" and "b"
// joined with "; " and the summary "x" give "a; b (x)".
std::string withSummary(std::string text, std::string_view summary) {
  if (!summary.empty()) text += fmt::format(" ({})", summary);
  return text;
}

}  // namespace

// The id depends only on word, turn and attempt, so making the same attempt again yields the same
// id. Attempts count from 0: the first "loop" correction of turn T is "msg-loop-nudge-T-0".
std::string correctionMessageID(std::string_view word, const st::TurnID& turn, int attempt) {
  return fmt::format("msg-{}-nudge-{}-{}", word, turn.String(), attempt);
}

// Reverses correctionMessageID for tree nodes, whose ids carry "node-" in front of the message id.
// Ids of other ladders, other turns or ordinary messages give nullopt.
std::optional<int> correctionAttempt(std::string_view nodeID, std::string_view word,
                                     const st::TurnID& turn) {
  // The word is followed by "-nudge-", which keeps "loop" from matching the ids of
  // "loop-advisory".
  std::string prefix = "node-" + fmt::format("msg-{}-nudge-{}-", word, turn.String());
  if (!nodeID.starts_with(prefix)) return std::nullopt;
  std::string_view rest = nodeID.substr(prefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The whole remainder must be one number that fits an int. "2" is accepted, while "", "2x", "-1"
  // and an overflowing number are turned down, so a lookalike id can't move a counter.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || n < 0)
    return std::nullopt;
  return n;
}

// Rebuilds the counters from the nodes of one turn. A ladder without any matching node stays at 0.
correctionLadders correctionLaddersFromTree(const st::SessionTreeView& tree,
                                            const st::TurnID& turn) {
  correctionLadders l;
  // Pairs each id word with the counter it fills, through pointers into l. A new ladder needs a
  // row here, or its count starts from 0 again after a resume.
  std::pair<std::string_view, int*> ladders[] = {{kLadderTruncation, &l.truncation},
                                                 {kLadderLoopAdvisory, &l.loopAdvisories},
                                                 {kLadderLoop, &l.loopNudges},
                                                 {kLadderVerify, &l.verifyAttempts},
                                                 {kLadderTurnEnd, &l.turnEnd}};
  for (const auto& node : tree.nodes) {
    if (node.turn_id != turn) continue;
    for (auto& [word, counter] : ladders) {
      // Attempts are zero-based, so the highest one plus 1 is the number already spent: attempts 0
      // and 1 give 2. Taking the maximum instead of counting nodes makes the result independent of
      // node order and duplicates.
      if (auto n = correctionAttempt(node.id.String(), word, turn))
        *counter = std::max(*counter, *n + 1);
    }
  }
  return l;
}

// The first nudge asks for a different approach; any later one tells the model to drop the
// approach and report. earlierNudges is the counter before this nudge is added.
std::string loopNudgeText(std::string_view reason, int earlierNudges) {
  if (earlierNudges == 0)
    return fmt::format(
        "Notice: this turn is repeating itself ({}). Stop and change approach: do not repeat the "
        "same tool call with the same arguments. Use a different tool or different arguments, or "
        "explain what is blocking you and what you need from the user.",
        reason);
  return fmt::format(
      "Warning: this turn is STILL repeating itself ({}) after a previous correction. Abandon the "
      "current approach completely \u2014 do not call the same tools again. Report what you "
      "tried, why it failed and what you need from the user, or finish with the evidence you "
      "already have.",
      reason);
}

// Counterpart of loopNudgeText for a cycle of several calls, where changing one call is not enough
// and the model must leave the whole sequence.
std::string loopSequenceNudgeText(std::string_view reason, int earlierNudges) {
  if (earlierNudges == 0)
    return fmt::format(
        "Notice: this turn is cycling ({}). The same sequence of tool calls is repeating with "
        "identical results \u2014 every step produces what it produced last round, so none of "
        "them can advance the request. Break the cycle: take an action outside that sequence "
        "entirely \u2014 a different tool, different arguments, or explain what is blocking you "
        "and what you need from the user.",
        reason);
  return fmt::format(
      "Warning: this turn is STILL cycling ({}) after a previous correction. Abandon the repeated "
      "sequence completely \u2014 do not call that combination of tools again. Report what you "
      "tried, why it failed and what you need from the user, or finish with the evidence you "
      "already have.",
      reason);
}

std::string verificationNudgeText(const std::vector<std::string>& claims,
                                  std::string_view summary) {
  return fmt::format(
      "Notice: a verification pass over your closing answer found claims the turn's own tool "
      "results do not support: {}. Fix the answer or the work behind it: cite the tool result "
      "that establishes each claim, revise the claim to match the evidence, or continue working "
      "until it is supported. Do not repeat unsupported claims in the closing answer.",
      withSummary(join(claims, "; "), summary));
}

// The reason and context come from the hook, so both are trimmed first. A blank reason gets a
// stock sentence, and a blank context is left out along with its blank line.
std::string turnEndFeedback(const HookAggregate& aggregate) {
  std::string reason(base::ascii::TrimSpace(aggregate.reason));
  if (reason.empty()) reason = "the turn-end hook rejected the closing answer";
  std::string out =
      "The turn-end hook rejected this closing answer, so the turn may not end yet: " + reason;
  std::string context(base::ascii::TrimSpace(aggregate.context));
  if (!context.empty()) out += "\n\n" + context;
  out += "\n\nAddress the feedback and finish again.";
  return out;
}

// Both sources may be missing; the result is then empty, which verifyClosingAnswer takes as
// nothing to check.
std::string verificationAnswer(const turnState& ts, const task::CycleOutcome& outcome) {
  std::string answer(base::ascii::TrimSpace(assistantText(outcome)));
  std::string report = ts.capturedReport;
  // A report_result call in this outcome replaces the report captured earlier, and the last such
  // call wins.
  for (const auto& c : outcome.tool_calls)
    if (c.name == "report_result") report = c.arguments.Bytes();
  if (!report.empty()) {
    if (!answer.empty()) answer += "\n\n";
    answer += "```result\n" + report + "\n```";
  }
  return std::string(base::ascii::TrimSpace(answer));
}

// Callers pass the counter's value before raising it, which is what makes attempt zero-based.
// Without an append dependency this still returns Ok, so the caller counts the correction and
// continues the turn.
base::Result<void> TurnControllerImpl::appendCorrection(const base::Context& ctx,
                                                        const turnState& ts,
                                                        std::string_view word, int attempt,
                                                        const std::string& text) {
  if (!deps_.appendMessageNodeIfMissing) return base::Ok();
  st::Message m;
  m.id = st::MessageID(correctionMessageID(word, ts.snapshot.turn_id, attempt));
  m.role = st::kRoleUser;
  // Claims, reasons and hook output end up in this text, so it is made valid UTF-8 before it is
  // stored.
  m.content.push_back(st::NewTextContent(base::ToValidUtf8(text)));
  m.created_at = utcNow();
  return deps_.appendMessageNodeIfMissing(ctx, ts.snapshot, m, st::NodeType("user_message"));
}

// At most one correction is given per call, since each branch returns. The challenged flag tells
// the caller that the result came from here and not from the evaluator.
base::Result<challengeResult> TurnControllerImpl::challenge(const base::Context& ctx,
                                                            turnState& ts,
                                                            const task::CycleOutcome& outcome,
                                                            task::DecisionKind kind,
                                                            const std::string& reason) {
  auto ids = [&ts] {
    return std::make_pair(log::String("session_id", ts.snapshot.session_id.String()),
                          log::String("turn_id", ts.snapshot.turn_id.String()));
  };
  // Tested before kind is looked at, so a cut-off reply is continued even if it was judged
  // complete or stalled. A reply that carries tool calls is not challenged here.
  if (outcome.truncated && outcome.tool_calls.empty() &&
      ts.truncationRecoveries < kTruncationLimit) {
    ORU_TRY(appendCorrection(ctx, ts, kLadderTruncation, ts.truncationRecoveries,
                             std::string(kTruncationNotice)));
    // Raised only after the append has gone through, so a failed write does not use up the
    // attempt.
    ts.truncationRecoveries++;
    auto [s, t] = ids();
    logger_.Info("truncated response challenged", log::String("component", "runtime"), s, t,
                 log::Int("limit", kTruncationLimit));
    return challengeResult{task::DecisionContinue, "response was cut off by the output limit",
                           true};
  }
  bool advisory =
      outcome.repeated_tool_loop_advisory || outcome.repeated_tool_sequence_advisory;
  // An advisory accompanies a turn that is going on anyway; a stalled turn gets the firmer nudge
  // below. With a limit of 2, attempts 0 and 1 are written and a third repetition passes without a
  // notice.
  if (advisory && kind == task::DecisionContinue && ts.loopAdvisories < kLoopAdvisoryLimit) {
    // When both advisory flags are set, the sequence wording is used.
    std::string text =
        outcome.repeated_tool_sequence_advisory
            ? fmt::format(
                  "Notice: this turn has repeated the same sequence of tool calls with identical "
                  "results ({}). If the repetition is doing something, carry on; if you are "
                  "deliberately waiting for something to change, say so; otherwise step out of "
                  "the sequence \u2014 a different tool, different arguments, or the next step "
                  "with what you already have.",
                  outcome.repeated_tool_names)
            : fmt::format(
                  "Notice: {} \u2014 the same call with the same arguments is repeating. Check "
                  "the last result before calling it again; if you are deliberately waiting for "
                  "that result to change, say so and continue, otherwise change the arguments, "
                  "use a different tool, or take the next step with what you already have.",
                  outcome.repeated_tool_names);
    ORU_TRY(appendCorrection(ctx, ts, kLadderLoopAdvisory, ts.loopAdvisories, text));
    ts.loopAdvisories++;
    auto [s, t] = ids();
    logger_.Info("repeated tool call advised", log::String("component", "runtime"), s, t,
                 log::Int("advisory", ts.loopAdvisories), log::Int("limit", kLoopAdvisoryLimit),
                 log::String("repeat", outcome.repeated_tool_names));
    return challengeResult{task::DecisionContinue, "notice after a repeated tool call", true};
  }
  // The verifier runs before the turn-end hook, so the hook is not asked about an answer that is
  // already being sent back.
  if (kind == task::DecisionComplete) {
    auto verified = ORU_TRY(verifyClosingAnswer(ctx, ts, outcome, kind, reason));
    // A challenged result isn't necessarily "continue": it can also be "complete" or "needs user",
    // and both must skip the hook and the stall check.
    if (verified.challenged) return verified;
    if (ORU_TRY(challengeTurnEnd(ctx, ts, outcome)))
      return challengeResult{task::DecisionContinue, "turn-end hook blocked completion", true};
  }
  // With a limit of 2, the first stall gets the notice, the second the warning, and the third
  // falls through to the final return and stands.
  if (kind == task::DecisionStalled && ts.loopNudges < kLoopNudgeLimit) {
    std::string text = outcome.repeated_tool_sequence ? loopSequenceNudgeText(reason, ts.loopNudges)
                                                      : loopNudgeText(reason, ts.loopNudges);
    ORU_TRY(appendCorrection(ctx, ts, kLadderLoop, ts.loopNudges, text));
    ts.loopNudges++;
    // After a nudge the evaluator needs a whole new run of stagnant cycles or errors.
    toolLoop_.trimAfterNudge();
    ts.budget.stagnant_cycles = 0;
    ts.budget.repeated_errors = 0;
    ts.lastErrorFingerprint.clear();
    // Published after the resets, so that the budget passed on already holds the zeroed counts.
    publishBudget(ts);
    auto [s, t] = ids();
    logger_.Info("loop guard challenged before stalling", log::String("component", "runtime"), s,
                 t, log::Int("nudge", ts.loopNudges), log::Int("limit", kLoopNudgeLimit),
                 log::String("reason", reason));
    return challengeResult{task::DecisionContinue, "corrective nudge after " + reason, true};
  }
  return challengeResult{kind, reason, false};
}

// Returns the decision unchanged when there is nothing to verify, the verifier fails or all claims
// are supported. The first answer with unsupported claims is sent back; from the second on, the
// turn is either completed with a warning or paused for the user.
base::Result<challengeResult> TurnControllerImpl::verifyClosingAnswer(
    const base::Context& ctx, turnState& ts, const task::CycleOutcome& outcome,
    task::DecisionKind kind, const std::string& reason) {
  challengeResult unchanged{kind, reason, false};
  std::shared_ptr<st::AnswerVerifier> verifier =
      deps_.answerVerifier ? deps_.answerVerifier() : nullptr;
  // Verification is limited to turns that had external effects or carry a scope.
  if (!verifier || (!ts.externalEffects && !ts.scope) || !outcome.assistant) return unchanged;
  std::string answer = verificationAnswer(ts, outcome);
  if (answer.empty()) return unchanged;
  std::vector<std::string> evidence;
  for (const auto& s : ts.steps) evidence.push_back(s.text);
  // The evidence is the text of the turn's recorded steps, in order. An error from the verifier
  // doesn't block the turn: it is logged and the answer goes on to the turn-end hook.
  auto found = verifier->VerifyAnswer(ctx, ts.snapshot.original_request, answer, evidence);
  if (!found) {
    logger_.Debug("answer verification unavailable", log::String("component", "runtime"),
                  log::String("session_id", ts.snapshot.session_id.String()),
                  log::String("turn_id", ts.snapshot.turn_id.String()),
                  log::String("error", found.error().Message()));
    return unchanged;
  }
  const auto& claims = found->unsupported;
  if (claims.empty()) return unchanged;
  // Counts only answers found to have unsupported claims. After a resume the stored attempt 0
  // restores this to 1, so the next such answer makes it 2 and gets no second correction.
  ts.verifyAttempts++;
  // Built on demand, after the counter was raised, so the log shows attempt 1 for the first
  // challenge. std::apply spreads the tuple into the logger's arguments.
  auto attrs = [&] {
    return std::make_tuple(log::String("component", "runtime"),
                           log::String("session_id", ts.snapshot.session_id.String()),
                           log::String("turn_id", ts.snapshot.turn_id.String()),
                           log::Int("unsupported", static_cast<int64_t>(claims.size())),
                           log::String("claims", join(claims, " | ")),
                           log::Int("attempt", ts.verifyAttempts));
  };
  if (ts.verifyAttempts == 1) {
    ORU_TRY(appendCorrection(ctx, ts, kLadderVerify, 0,
                             verificationNudgeText(claims, found->detail)));
    std::apply(
        [&](auto&&... a) { logger_.Info("closing answer challenged by the answer verifier", a...); },
        attrs());
    return challengeResult{task::DecisionContinue,
                           "closing answer challenged by the answer verifier", true};
  }
  std::string why = withSummary(
      "closing answer repeats claims unsupported by the turn's own evidence: " + join(claims, "; "),
      found->detail);
  if (ts.scope) {
    std::apply(
        [&](auto&&... a) {
          logger_.Warn("closing answer delivered with unsupported claims (delegated session)",
                       a...);
        },
        attrs());
    // A scoped turn finishes despite the claims, with the reason naming them, where an unscoped
    // one stops for the user below.
    return challengeResult{task::DecisionComplete, why, true};
  }
  std::apply(
      [&](auto&&... a) {
        logger_.Warn("closing answer paused for the user: unsupported claims repeated", a...);
      },
      attrs());
  return challengeResult{task::DecisionNeedsUser, why, true};
}

// Returns true when the hook's feedback was added and the turn must go on. Once two blocks are
// spent the hook is no longer run, so it cannot hold a turn open forever.
base::Result<bool> TurnControllerImpl::challengeTurnEnd(const base::Context& ctx, turnState& ts,
                                                        const task::CycleOutcome& outcome) {
  if (!deps_.turnEndHooks || ts.scope || ts.turnEndBlocks >= kTurnEndLimit) return false;
  // The cast gives null when the supplied object doesn't implement TurnEndHooks, and the turn then
  // ends as if no hook were set.
  auto* hooks = dynamic_cast<TurnEndHooks*>(deps_.turnEndHooks());
  if (!hooks || !hooks->HasTurnEndHooks()) return false;
  HookAggregate agg =
      hooks->TurnEnd(ctx, ts.snapshot.session_id, ts.snapshot.turn_id, assistantText(outcome));
  // A halt counts as a block just like a denial.
  if (agg.decision != HookAggregate::kDeny && !agg.halt) return false;
  ORU_TRY(appendCorrection(ctx, ts, kLadderTurnEnd, ts.turnEndBlocks, turnEndFeedback(agg)));
  ts.turnEndBlocks++;
  logger_.Info("turn-end hook blocked completion", log::String("component", "runtime"),
               log::String("session_id", ts.snapshot.session_id.String()),
               log::String("turn_id", ts.snapshot.turn_id.String()),
               log::Int("attempt", ts.turnEndBlocks), log::Int("limit", kTurnEndLimit),
               log::String("reason", agg.reason));
  return true;
}

// Must run before a resumed turn is challenged again; otherwise the limits would start over and
// attempt numbers already in the tree would be reused. If the tree can't be read, it returns
// before changing any counter.
base::Result<void> TurnControllerImpl::restoreCorrectionLadders(const base::Context& ctx,
                                                                turnState& ts) {
  auto tree = ORU_TRY(deps_.sessions->SessionTree(ctx, ts.snapshot.session_id));
  correctionLadders l = correctionLaddersFromTree(tree, ts.snapshot.turn_id);
  ts.truncationRecoveries = l.truncation;
  ts.loopAdvisories = l.loopAdvisories;
  ts.loopNudges = l.loopNudges;
  ts.verifyAttempts = l.verifyAttempts;
  ts.turnEndBlocks = l.turnEnd;
  // A resumed turn watches for repetition afresh.
  loopTurn_ = ts.snapshot.turn_id;
  // The detector belongs to the controller, not to turnState, so it has to be replaced separately.
  // The spent advisories and nudges restored above still count.
  toolLoop_ = toolLoopDetector{};
  return base::Ok();
}

}  // namespace oru::agent::runtime
