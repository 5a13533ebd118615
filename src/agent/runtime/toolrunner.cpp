/*
 * Runs the model's tool calls and records their progress in the session's event log. ExecuteBatch
 * merges repeated calls, authorizes them in order and only then launches the cleared ones.
 * executeSingle carries one call through its resource lock, start receipt, attempts and output
 * policy to a result committed with the closing receipt. RunNested serves a tool called from
 * inside another tool: it shares the clearance and the time limit but takes no lock and makes one
 * attempt. Time limits are timers that look again while a call waits for its own approval.
 */
#include "agent/runtime/toolrunner.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "agent/present/present.h"
#include "agent/runtime/internal/toolrunner_batch.h"
#include "agent/runtime/rules.h"
#include "agent/runtime/stream.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace {

namespace log = foundation::log;

// Used when the constructor gets a timeout below one nanosecond.
constexpr base::Duration kDefaultToolTimeout = std::chrono::seconds(60);
// Bounds the write of the start receipt, and that of the outcome unless the options set a positive
// limit.
constexpr base::Duration kCommitTimeout = std::chrono::seconds(30);

st::Time utcNow(base::Clock& clock) {
  return std::chrono::time_point_cast<base::Duration>(clock.Now());
}

std::string foldCase(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        utf8proc_option_t(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  // utf8proc refuses invalid UTF-8 and leaves out null. Such a name is returned as it is and so
  // compared byte for byte.
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates with malloc, so the buffer has to go back through free.
  std::free(out);
  return r;
}

// Turns an exception from encoding into an error, so callers have one failure path and nothing is
// thrown through a commit.
base::Result<DurableEvent> durableJSON(const st::TurnSnapshot& turn,
                                       const st::CycleSnapshot& cycle,
                                       const st::RequestID& request, st::EventKind kind,
                                       const nlohmann::json& payload) {
  std::string text;
  try {
    text = base::WriteJson(payload);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("encode event payload: ") + e.what());
  }
  return DurableEvent{turn.turn_id, cycle.cycle_id, request, st::ToEventType(kind),
                      std::move(text)};
}

// Appends one event by itself. Events that must appear together go through AppendDurableEvents
// instead.
base::Result<void> appendJSON(SessionPort* sessions, const base::Context& ctx,
                              const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
                              const st::RequestID& request, st::EventKind kind,
                              const nlohmann::json& payload) {
  DurableEvent e = ORU_TRY(durableJSON(turn, cycle, request, kind, payload));
  auto r = sessions->AppendDurable(ctx, turn.session_id, e.turn, e.cycle, e.request, e.type,
                                   std::move(e.payload));
  if (!r) return r.error();
  return base::Ok();
}

base::Result<DurableEvent> toolResultEvent(const st::TurnSnapshot& turn,
                                           const st::CycleSnapshot& cycle,
                                           const st::RequestID& request,
                                           const st::ToolResult& result) {
  nlohmann::json j;
  // Building the JSON value can throw before durableJSON gets to its own guard.
  try {
    j = result;
  } catch (const std::exception& e) {
    return base::Error::New(std::string("encode tool result: ") + e.what());
  }
  return durableJSON(turn, cycle, request, st::EventKind::kToolResultCommitted, j);
}

// A context that keeps the values of parent but not its cancellation, ending after d.
std::pair<base::Context, base::Canceler> detachedWithTimeout(base::Duration d) {
  return base::WithTimeout(base::Context::Background(), d);
}

std::string contentText(const st::Content& c) { return c.text ? c.text->text : std::string(); }

// Leaves completed_at for the caller: commitRefusal sets it at once, executeSingle when the call
// ends.
st::ToolExecutionReceipt newReceipt(const st::ToolExecutionID& exec, const st::TurnSnapshot& turn,
                                    const st::CycleSnapshot& cycle, const st::ToolCallContent& call,
                                    int index, const st::ToolExecutionStatus& status, st::Time at) {
  st::ToolExecutionReceipt r;
  r.execution_id = exec;
  r.turn_id = turn.turn_id;
  r.cycle_id = cycle.cycle_id;
  r.call_id = call.id;
  r.call_index = index;
  r.tool_name = call.name;
  r.status = status;
  r.args = receiptArguments(call.arguments);
  r.started_at = at;
  return r;
}

}  // namespace

// The random part keeps ids apart when callID and n repeat, as they do for nested calls without an
// id, which all start with exec-nested-0-.
st::ToolExecutionID newToolExecutionID(const std::string& callID, int n) {
  return st::ToolExecutionID(fmt::format("exec-{}-{}-{}", callID, n, base::RandomHex(12)));
}

st::ToolResult errorToolResult(const st::ToolExecutionID& exec, const std::string& callID,
                               int index, const std::string& name, std::string_view text) {
  st::ToolResult r;
  r.execution_id = exec;
  r.call_id = callID;
  r.call_index = index;
  r.name = name;
  // The text may quote a tool name or other outside bytes, and the result is later encoded as
  // JSON, which needs valid UTF-8.
  r.content.push_back(st::NewTextContent(base::ToValidUtf8(text)));
  r.is_error = true;
  return r;
}

st::ToolResult cancelledToolResult(const st::ToolExecutionID& exec, int index,
                                   const st::ToolCallContent& call) {
  return errorToolResult(exec, call.id, index, call.name, "tool execution cancelled");
}

// Merges calls that share an id into the first one's place and fills its gaps from the later ones.
// An empty name followed by "read" gives "read"; empty, then broken, then valid arguments end as
// the valid ones. The first valid arguments are never replaced.
std::vector<st::ToolCallContent> uniqueToolCalls(const std::vector<st::ToolCallContent>& calls) {
  std::vector<st::ToolCallContent> out;
  std::map<std::string, size_t> seen;
  for (const auto& c : calls) {
    // Without an id there is no telling whether two calls are the same, so each is kept.
    if (c.id.empty()) {
      out.push_back(c);
      continue;
    }
    auto it = seen.find(c.id);
    if (it == seen.end()) {
      // Stores a position and not a pointer, because push_back may move the elements of out.
      seen[c.id] = out.size();
      out.push_back(c);
      continue;
    }
    auto& first = out[it->second];
    if (first.name.empty() && !c.name.empty()) first.name = c.name;
    if (first.arguments.Empty()) {
      first.arguments = c.arguments;
      // The index moves with the arguments, so both come from the same call.
      first.index = c.index;
    } else if (!validToolArguments(first.arguments.Bytes()) &&
               validToolArguments(c.arguments.Bytes())) {
      first.arguments = c.arguments;
      first.index = c.index;
    }
  }
  return out;
}

// Maps a name the model wrote to an offered tool. An exact match wins, then one that differs only
// in letter case: "read" becomes "Read" if that is the only candidate. Without a clear match the
// name comes back unchanged, and resolving it is left to later steps.
std::string canonicalToolCallName(const std::vector<st::ToolDefinition>& offered,
                                  const std::string& name) {
  for (const auto& d : offered)
    if (d.name == name) return name;
  // Returned early so that the search below cannot turn "task" into an offered tool such as
  // "Task".
  if (name == "task")
    for (const auto& d : offered)
      if (d.name == "subagent") return name;
  std::string folded = foldCase(name);
  const st::ToolDefinition* match = nullptr;
  for (const auto& d : offered) {
    if (foldCase(d.name) != folded) continue;
    // Two candidates, such as Read and READ for "read", leave no safe choice, so the name stays as
    // written.
    if (match) return name;
    match = &d;
  }
  return match ? match->name : name;
}

// Shortens arguments for a receipt. Up to 1024 bytes they are kept whole; of 3000 bytes the first
// 1024 stay, followed by a note with the full size and, for a JSON object, its field names.
std::string receiptArguments(const base::RawJson& arguments) {
  const std::string& a = arguments.Bytes();
  auto clean = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      size_t w = 0;
      char32_t r = base::DecodeRune(s, i, &w);
      // The decoder also reports U+FFFD for bytes it cannot read. Those are dropped, while a
      // U+FFFD really present in the text, three bytes long, is kept.
      if (r == 0xFFFD && w <= 1 && !(s.size() - i >= 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
        // Moves on by at least one byte, since a width of zero would repeat the loop forever.
        i += std::max<size_t>(w, 1);
        continue;
      }
      out.append(s.substr(i, w));
      i += w;
    }
    return out;
  };
  if (a.empty()) return "";
  if (a.size() <= 1024) return clean(a);
  std::string fields;
  // Parses the full text, because a version cut at 1024 bytes would rarely still be valid JSON.
  if (auto j = base::ParseJson(a); j && j->is_object() && !j->empty()) {
    std::vector<std::string> names;
    for (auto it = j->begin(); it != j->end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    fields = "; fields: ";
    for (size_t i = 0; i < names.size(); i++) fields += (i ? ", " : "") + names[i];
  }
  // The cut may fall inside a character; clean removes the bytes left over from it.
  return fmt::format("{}… (truncated: {} bytes{})", clean(std::string_view(a).substr(0, 1024)),
                     a.size(), fields);
}

// clock_ is chosen from opts_ after the options were moved there, so opts_ must be declared before
// clock_ in the class.
ToolRunnerImpl::ToolRunnerImpl(ToolResolver* resolver, SessionPort* sessions,
                               base::Duration timeout, ToolRunnerOptions options)
    : resolver_(resolver),
      sessions_(sessions),
      timeout_(timeout < std::chrono::nanoseconds(1) ? kDefaultToolTimeout : timeout),
      opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : &base::RealClock()) {
  // Dropping zero and negative entries lets timeoutFor fall through to the tool's own limit. It
  // looks names up in canonical form, so a key in another form is never found.
  std::map<std::string, base::Duration> kept;
  for (auto& [k, v] : opts_.timeouts)
    if (v > base::Duration::zero()) kept[k] = v;
  opts_.timeouts = std::move(kept);
  promptWatch_ = opts_.promptWatch >= std::chrono::nanoseconds(1) ? opts_.promptWatch
                                                                  : std::chrono::seconds(15);
  rules_ = ruleSet::New(opts_.rules);
}

ToolRunnerImpl::~ToolRunnerImpl() = default;

void ToolRunnerImpl::clearApprovalStreak(const st::TurnID& turn) {
  // The map is shared between calls, so it is touched only under this lock. Erasing a turn without
  // an entry does nothing.
  std::lock_guard lk(rejectionsMu_);
  consecutiveRejections_.erase(turn);
}

// The options win over the definition, and that over the default. With 5 seconds in the options
// and 20000 ms in the definition the limit is 5 seconds; with neither it is timeout_.
base::Duration ToolRunnerImpl::timeoutFor(const std::string& name,
                                          const st::ToolDefinition& def) const {
  if (auto it = opts_.timeouts.find(st::CanonicalToolName(name)); it != opts_.timeouts.end())
    return it->second;
  if (def.timeout_ms > 0) return std::chrono::milliseconds(def.timeout_ms);
  return timeout_;
}

// Commits an answer that has no receipt to close, as for a tool that was not found. Without a
// session port there is nothing to record, which counts as success.
base::Result<void> ToolRunnerImpl::commitToolResult(const base::Context& ctx,
                                                    const st::RequestID& request,
                                                    const st::TurnSnapshot& turn,
                                                    const st::CycleSnapshot& cycle,
                                                    const st::ToolResult& result) {
  if (!sessions_) return base::Ok();
  std::vector<DurableEvent> events;
  events.push_back(ORU_TRY(toolResultEvent(turn, cycle, request, result)));
  return AppendDurableEvents(*sessions_, ctx, turn.session_id, std::move(events));
}

// Records a call that was turned down before it ran. No start event precedes it, so this one
// receipt both opens and closes the call.
base::Result<void> ToolRunnerImpl::commitRefusal(
    const base::Context& ctx, const st::RequestID& request, const std::string& reason,
    const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle, const st::ToolCallContent& call,
    const st::ToolResult& result) {
  if (!sessions_) return base::Ok();
  auto r = newReceipt(result.execution_id, turn, cycle, call, result.call_index,
                      st::kToolExecutionFailed, utcNow(*clock_));
  r.refusal = reason;
  // Nothing was executed, so the call takes no time.
  r.completed_at = r.started_at;
  // The refusal and its answer are one step: they are committed together.
  std::vector<DurableEvent> events;
  events.push_back(ORU_TRY(
      durableJSON(turn, cycle, request, st::EventKind::kToolExecutionFailed, nlohmann::json(r))));
  events.push_back(ORU_TRY(toolResultEvent(turn, cycle, request, result)));
  return AppendDurableEvents(*sessions_, ctx, turn.session_id, std::move(events));
}

// Runs one call from start to recorded outcome. A failing tool comes back as a result with
// is_error set, which the model can read; an error return means that the lock or the log failed.
// hookContext is added to the result's content, and cancelled, if given, tells whether the batch
// has answered the call already.
base::Result<st::ToolResult> ToolRunnerImpl::executeSingle(
    const base::Context& ctx, const st::RequestID& request, const st::ToolExecutionID& exec,
    int index, const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
    const st::ToolCallContent& call, const std::string& hookContext,
    const std::function<bool()>& cancelled) {
  base::TimePoint started = clock_->Now();
  std::shared_ptr<st::Tool> tool = resolver_ ? resolver_->Resolve(call.name, cycle) : nullptr;
  // Nothing has started yet, so only the answer is committed, without a receipt. The model's call
  // still needs one.
  if (!tool) {
    auto r = errorToolResult(exec, call.id, index, call.name, "tool not found: " + call.name);
    ORU_TRY(commitToolResult(ctx, request, turn, cycle, r));
    return r;
  }
  st::ToolDefinition def = definitionForCall(*tool, call);
  // Starts as an empty function, so the guard below can call it whether or not a lock was taken.
  ResourceLockCoordinator::Release release = [] {};
  // Taken before the start receipt and the time limit: a call still waiting for its resource is
  // not recorded as started, and the wait does not use up its limit.
  if (opts_.locks)
    release = ORU_TRY(
        opts_.locks->Acquire(ctx, extractResourceKey(call, def, cycle.working_directory), def));
  // Frees the resource on every way out, including the early returns when a commit fails.
  struct unlocker {
    ResourceLockCoordinator::Release& r;
    ~unlocker() { r(); }
  } releaseOnExit{release};

  opts_.logger.Debug("tool started", log::String("component", "tool"),
                     log::String("tool", call.name), log::String("tool_call_id", call.id));
  auto receipt =
      newReceipt(exec, turn, cycle, call, index, st::kToolExecutionStarted, utcNow(*clock_));
  receipt.effect = def.effect;
  if (sessions_) {
    // The call is starting: a batch stopped meanwhile must not leave it half recorded.
    auto [startCtx, endStart] = detachedWithTimeout(kCommitTimeout);
    auto r = appendJSON(sessions_, startCtx, turn, cycle, request,
                        st::EventKind::kToolExecutionStarted, nlohmann::json(receipt));
    endStart();
    // A tool must not act without a trace, so a start that cannot be recorded ends the call before
    // Execute.
    if (!r)
      return r.error().WrapAs(
          fmt::format("persist tool start {}: {}", exec.String(), r.error().Message()));
  }

  st::ToolRequest req;
  req.execution_id = exec;
  req.session_id = turn.session_id;
  req.turn_id = turn.turn_id;
  req.cycle_id = cycle.cycle_id;
  req.request_id = request;
  req.call_id = call.id;
  req.call_index = index;
  req.name = call.name;
  req.arguments = call.arguments;
  // Tools that need consent mid-run ask through the session's log, unless nobody can answer.
  {
    auto policy = st::ExecutionPolicyFromContext(ctx);
    bool askable = sessions_ && !(policy && policy->approval_policy == st::kApprovalPolicyNever);
    if (askable) {
      // The function may outlive this frame, so it holds the runner by shared pointer and copies
      // everything else.
      auto self = shared_from_this();
      req.approval_func = [self, request, exec, turn, cycle, call, def](
                              const base::Context& actx, std::string_view title,
                              std::string_view) -> base::Result<bool> {
        // Checked before avoid_prompts, so a tool the cycle allows gets consent even where prompts
        // are ruled out.
        if (std::find(cycle.allowed_tools.begin(), cycle.allowed_tools.end(), call.name) !=
            cycle.allowed_tools.end())
          return true;
        if (cycle.avoid_prompts) return false;
        auto answer = ORU_TRY(
            self->askApproval(actx, request, exec, std::string(title), turn, cycle, call, def));
        // Only yes or no can go back to the tool here, and "modify" counts as yes.
        return answer.decision == st::ApprovalDecision("allow") ||
               answer.decision == st::ApprovalDecision("modify");
      };
    }
  }

  // Time the call spends waiting on its own approval does not count against its limit.
  auto limit = limitTime(ctx, call.name, def, turn.session_id, exec);
  // RunNested reads the cycle from this context and refuses to run without it.
  base::Context toolCtx = st::WithCycleSnapshot(limit->ctx, cycle);
  base::Duration commitTimeout =
      opts_.commitTimeout > base::Duration::zero() ? opts_.commitTimeout : kCommitTimeout;

  // Attempts and the fault guard.
  int attempts = (def.idempotency == st::kToolIdempotencyPure ||
                  def.idempotency == st::kToolIdempotencyIdempotent)
                     ? 2
                     : 1;
  st::ToolResult result;
  std::optional<base::Error> toolErr;
  base::TimePoint firstAttempt = clock_->Now();
  try {
    // Pure and idempotent tools get two attempts, since repeating them does no further harm;
    // others get one. A second attempt follows only a structured error marked as retryable, not a
    // returned result with is_error set.
    for (int a = 0; a < attempts; a++) {
      // Clears what the last attempt left, so a success on the second one is not reported with the
      // first one's error.
      result = st::ToolResult{};
      toolErr.reset();
      auto r = tool->Execute(toolCtx, req);
      if (r) {
        result = std::move(*r);
        break;
      }
      toolErr = r.error();
      const auto* se = st::AsStructured(*toolErr);
      if (!se || !se->IsRetryable()) break;
    }
  } catch (const std::exception& e) {
    // The try block surrounds the whole loop, so an exception ends the attempts. It becomes a
    // permanent error and a result for the model instead of unwinding through the runner.
    std::string what = e.what();
    opts_.logger.Error("tool panic", log::String("component", "tool"),
                       log::String("tool", call.name), log::String("tool_call_id", call.id),
                       log::String("panic", what));
    std::string msg = "tool execution panicked: " + what;
    toolErr = st::NewStructuredError(st::kErrorClassPermanent, "tool.panicked", msg,
                                     st::kRecoveryReturnToModel)
                  .ToError();
    result = errorToolResult(exec, call.id, index, call.name, msg);
  } catch (...) {
    std::string msg = "tool execution panicked: unknown exception";
    toolErr = st::NewStructuredError(st::kErrorClassPermanent, "tool.panicked", msg,
                                     st::kRecoveryReturnToModel)
                  .ToError();
    result = errorToolResult(exec, call.id, index, call.name, msg);
  }

  // Keeps a duration the tool measured itself. Otherwise the time runs from the first attempt and
  // so includes a retry.
  if (result.duration_ms < 1)
    result.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - firstAttempt).count();
  if (result.execution_id.Empty()) result.execution_id = exec;
  if (result.call_id.empty()) result.call_id = call.id;
  if (result.name.empty()) result.name = call.name;
  // Unlike the fields above this is always overwritten, so the index is the one the caller gave.
  result.call_index = index;
  for (auto& c : result.content)
    if (c.text) c.text->text = base::ToValidUtf8(c.text->text);
  // This and the ranking below see the tool's result before the output policy may change it.
  rememberScreenshot(call, turn, result);
  if (!toolErr && !result.is_error)
    result = rankUIControls(toolCtx, turn.original_request, turn, call, std::move(result));

  result = enforceOutputPolicy(ctx, turn, def, std::move(result));
  // An artifact outranks truncation, and a mode set by the tool survives only when neither
  // applies.
  if (result.artifact)
    result.output_mode = st::kOutputModeArtifact;
  else if (result.truncated)
    result.output_mode = st::kOutputModeInlineTruncated;
  else if (result.output_mode.Empty())
    result.output_mode = st::kOutputModeInline;

  if (toolErr || result.is_error) {
    result.is_error = true;
    // After an error from Execute the result is still blank, so the error's message becomes the
    // text the model reads.
    if (result.content.empty() && toolErr)
      result.content.push_back(st::NewTextContent(base::ToValidUtf8(toolErr->Message())));
    opts_.logger.Warn(
        "tool failed", log::String("component", "tool"), log::String("tool", call.name),
        log::String("tool_call_id", call.id),
        log::String("error", toolErr ? toolErr->Message()
                                     : (result.content.empty() ? std::string()
                                                               : contentText(result.content[0]))));
    receipt.status = st::kToolExecutionFailed;
  } else {
    receipt.status = st::kToolExecutionCompleted;
  }
  receipt.completed_at = utcNow(*clock_);
  // Added after the output policy, so this text is not subject to the limits on the tool's own
  // output.
  if (!hookContext.empty())
    result.content.push_back(st::NewTextContent(base::ToValidUtf8(hookContext)));
  result = present::Attach(tool.get(), req, std::move(result));

  // The batch may already have answered this call (it ran past the batch's wait); then the
  // model has that answer, and only the final receipt is recorded.
  bool answeredByBatch = cancelled && cancelled();
  std::optional<base::Error> commitErr;
  {
    // The tool may already have changed something, so the outcome is written even if the caller's
    // context has ended.
    auto [commitCtx, endCommit] = detachedWithTimeout(commitTimeout);
    if (sessions_) {
      // The result and the receipt that closes the call are committed together.
      auto kind = receipt.status == st::kToolExecutionFailed
                      ? st::EventKind::kToolExecutionFailed
                      : st::EventKind::kToolExecutionCompleted;
      std::vector<DurableEvent> outcome;
      auto add = [&](base::Result<DurableEvent> e) {
        if (!e) {
          // After a failed encoding nothing is appended at all, so a result never lands without
          // its receipt.
          commitErr = e.error();
          return;
        }
        outcome.push_back(std::move(*e));
      };
      if (!answeredByBatch) add(toolResultEvent(turn, cycle, request, result));
      if (!commitErr) add(durableJSON(turn, cycle, request, kind, nlohmann::json(receipt)));
      if (!commitErr) {
        if (auto r =
                AppendDurableEvents(*sessions_, commitCtx, turn.session_id, std::move(outcome));
            !r)
          commitErr = r.error();
      }
    }
    endCommit();
  }
  // The tool has run, but the log may lack its outcome. The uncertain event says so, and the call
  // returns an error even if that event is written.
  if (commitErr) {
    receipt.status = st::kToolExecutionUncertain;
    std::vector<base::Error> causes{*commitErr};
    if (sessions_) {
      // Bounded like the commit: a store that hangs must not hold the call's thread forever.
      auto [uctx, endU] = detachedWithTimeout(commitTimeout);
      if (auto r = appendJSON(sessions_, uctx, turn, cycle, request,
                              st::EventKind::kToolExecutionUncertain, nlohmann::json(receipt));
          !r)
        causes.push_back(r.error());
      endU();
    }
    // Keeps both reasons if the second write fails as well.
    base::Error joined = causes.size() == 1 ? causes[0] : base::Error::Join(causes);
    return joined.WrapAs(
        fmt::format("persist tool outcome {}: {}", exec.String(), joined.Message()));
  }
  // Counted from before the lock, so it can be longer than duration_ms, which starts with the
  // first attempt.
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - started).count();
  opts_.logger.Debug("tool completed", log::String("component", "tool"),
                     log::String("tool", call.name), log::String("tool_call_id", call.id),
                     log::Int("duration_ms", ms), log::Bool("is_error", result.is_error));
  // Runs only once the outcome is recorded, and not for a failed call.
  if (opts_.onToolsUnlocked && !result.is_error && !def.unlocks.empty())
    opts_.onToolsUnlocked(turn.session_id, def.unlocks);
  if (opts_.hooks) {
    std::string text;
    // Content without text adds nothing. The hook context appended above is part of what the hooks
    // receive.
    for (const auto& c : result.content) text += contentText(c);
    opts_.hooks->PostToolUse(ctx, result.is_error, text, ms, turn.session_id, turn.turn_id,
                             call.name, call.arguments);
  }
  return result;
}

// Ends the watch and its context. A timer firing at this moment may be in armWatch waiting for the
// same mutex, so the timers are taken out under the lock and stopped after it is released.
ToolRunnerImpl::timeLimit::~timeLimit() {
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    std::lock_guard lk(watch->mu);
    // Set under the lock, so armWatch cannot add a timer once the list has been emptied.
    watch->done = true;
    timers.swap(watch->timers);
  }
  for (auto& t : timers) t->Stop();
  cancel();
}

// Uses a cancellable context with a timer, because a fixed deadline could not be put off while an
// approval is pending. The caller must keep the returned object until the tool has finished, as
// destroying it cancels the context.
std::unique_ptr<ToolRunnerImpl::timeLimit> ToolRunnerImpl::limitTime(
    const base::Context& ctx, const std::string& name, const st::ToolDefinition& def,
    const st::SessionID& session, const st::ToolExecutionID& exec) {
  base::Duration timeout = timeoutFor(name, def);
  // Built beforehand as the cause of the cancellation, so the context carries a structured timeout
  // that names the tool and its limit.
  base::Error timeoutErr =
      st::NewStructuredError(st::kErrorClassTransient, "process.timeout",
                             fmt::format("tool {} timed out after {}", base::Quote(name),
                                         base::FormatDuration(timeout)),
                             st::kRecoveryReturnToModel)
          .ToError();
  auto [limited, cancel] = base::WithCancel(ctx);
  auto limit =
      std::unique_ptr<timeLimit>(new timeLimit{limited, std::make_shared<watchState>(), cancel});
  // The watch looks again every promptWatch while the call's own approval is pending.
  if (timeout > base::Duration::zero())
    armWatch(limit->watch, timeout, cancel, timeoutErr, session, exec);
  return limit;
}

// Runs a tool on behalf of one already running, so ctx must carry the cycle of the outer call. A
// refusal or an exception comes back as an error. No retry is made, and the result goes to the
// calling tool without being committed here.
base::Result<st::ToolResult> ToolRunnerImpl::RunNested(const base::Context& ctx, st::Tool& tool,
                                                       const st::ToolRequest& request) {
  auto cycle = st::CycleSnapshotFromContext(ctx);
  if (!cycle)
    return base::Errorf("tool {} was called outside a tool call of a cycle",
                        base::Quote(request.name));
  // Only the session, the turn id and the working directory are known here; the other fields keep
  // their defaults.
  st::TurnSnapshot turn;
  turn.session_id = request.session_id;
  turn.turn_id = request.turn_id;
  turn.working_directory = cycle->working_directory;
  st::ToolCallContent call{request.call_id, request.name, request.arguments, 0};
  if (call.name.empty()) call.name = tool.Definition().name;
  st::ToolExecutionID exec = newToolExecutionID(call.id.empty() ? "nested" : call.id, 0);
  auto clearance = ORU_TRY(clearCall(ctx, request.request_id, exec, turn, *cycle, call, tool));
  if (!clearance.cleared) return base::Error::New(base::ToValidUtf8(clearance.text));

  st::ToolRequest req = request;
  req.execution_id = exec;
  // Taken from call, the value that went through clearCall, and not from the request.
  req.arguments = call.arguments;
  auto limit = limitTime(ctx, call.name, definitionForCall(tool, call), turn.session_id, exec);
  base::Context toolCtx = st::WithExecutionPolicy(limit->ctx, clearance.policy);
  // The approval travels in the context, next to the policy the call was cleared under.
  if (clearance.approved) toolCtx = st::WithCallApproved(toolCtx);
  base::Result<st::ToolResult> result = st::ToolResult{};
  try {
    result = tool.Execute(toolCtx, req);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("tool execution panicked: ") + e.what());
  } catch (...) {
    return base::Error::New("tool execution panicked: unknown exception");
  }
  // Only a successful return has content to add to; an error goes back as it is.
  if (result && !clearance.hookContext.empty())
    result->content.push_back(st::NewTextContent(base::ToValidUtf8(clearance.hookContext)));
  return result;
}

// Starts a timer that cancels the call unless it is waiting for a person. With a limit of 60
// seconds and a watch of 15, an approval pending from second 50 to 80 is seen at 60 and 75, and a
// call still running is cancelled at 90.
void ToolRunnerImpl::armWatch(std::shared_ptr<watchState> w, base::Duration d,
                              base::Canceler cancel, base::Error cause, st::SessionID session,
                              st::ToolExecutionID exec) {
  std::lock_guard lk(w->mu);
  // The call has ended, and a new timer would have nobody left to stop it.
  if (w->done) return;
  // The watch owns its timers, so a strong pointer to it in the callback would keep both alive in
  // a circle. A weak pointer to the runner lets it be destroyed while a timer is pending.
  std::weak_ptr<ToolRunnerImpl> weak = weak_from_this();
  std::weak_ptr<watchState> weakWatch = w;
  w->timers.push_back(clock_->AfterFunc(d, [weak, weakWatch, cancel, cause, session, exec] {
    auto self = weak.lock();
    auto watch = weakWatch.lock();
    if (!self || !watch) return;
    if (self->executionWaitsForHuman(session, exec)) {
      // Waits for the short watch interval, not the full limit again, so the call ends soon after
      // the approval is settled.
      self->armWatch(watch, self->promptWatch_, cancel, cause, session, exec);
      return;
    }
    cancel.Cancel(cause);
  }));
}

// Compares execution ids, so an approval pending for another call of the session does not extend
// this one's time.
bool ToolRunnerImpl::executionWaitsForHuman(const st::SessionID& session,
                                            const st::ToolExecutionID& exec) {
  if (exec.Empty()) return false;
  auto pending = pendingApproval(session);
  return pending && pending->execution_id == exec;
}

// Handles one batch of calls from the model. Merging comes first, so a call sent twice under one
// id runs once. An empty batch gives an empty outcome.
base::Result<ToolBatchOutcome> ToolRunnerImpl::ExecuteBatch(
    const base::Context& ctx, const st::RequestID& request,
    const std::vector<st::ToolCallContent>& in, const st::TurnSnapshot& turn,
    const st::CycleSnapshot& cycle) {
  auto calls = uniqueToolCalls(in);
  if (calls.empty()) return ToolBatchOutcome{};
  // Shared ownership lets the batch state outlive this function, as a call may run past the
  // batch's wait. The runner itself must be held by a shared_ptr for shared_from_this to work.
  auto b = std::make_shared<batchRun>(shared_from_this(), ctx, ctx, request, turn, cycle);
  for (const auto& c : calls) b->add(c.id, c.name, c.arguments, c.index);
  for (size_t i = 0; i < calls.size(); i++) {
    // Every call is decided before the first is launched, so a halt at the third call means that
    // the first two have not run either.
    auto halt = ORU_TRY(b->authorize(static_cast<int>(i)));
    if (halt) return b->finish(calls, "");
  }
  // Only the calls that were cleared are started; finish still gets the full list.
  for (int i : b->authorizedIndices()) b->launch(i);
  return b->finish(calls, "");
}

}  // namespace oru::agent::runtime
