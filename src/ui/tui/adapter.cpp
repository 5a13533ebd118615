/*
 * Folds a session's runtime events into the state the terminal UI draws: timeline blocks, the
 * projection and the status line. ApplyEvent is the entry point: it drops events of another
 * session, keeps durable events in sequence, and hands the event to a handler through Dispatch, or
 * DispatchExtra for types with no known kind. Handlers change the model in place and leave outside
 * work, such as notifications and refreshes, to commands that go back to the caller in one batch.
 * Streamed deltas build provisional blocks, which later committed records find again by turn and
 * cycle or by tool ids, then overwrite and settle. The set m.counted links these steps: it
 * remembers which cycles are committed and which usage and tool results are already added, and it
 * is emptied when a turn starts.
 */
#include "ui/tui/adapter.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/goal.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/subagent.h"
#include "foundation/standard/task_state.h"
#include "foundation/task/evidence.h"
#include "ui/tui/internal/html.h"
#include "ui/tui/tool_media.h"
#include "ui/tui/tooltitle.h"

namespace oru::ui::tui {

namespace {

using standard::EventEnvelope;
using standard::EventKind;
using Json = nlohmann::json;

// Byte bounds for live tool output. The omission marker is 36 bytes in UTF-8, so the 65500 bytes
// kept plus the marker come to exactly 65536. Change one of the three values and the others must
// follow, or trimmed output will itself be over the limit.
constexpr size_t kLiveOutputLimit = 65536;
constexpr size_t kLiveOutputKeep = 65500;
constexpr size_t kPreviewLimit = 4096;
constexpr std::string_view kLiveOmitted = "… earlier live output omitted …\n";

// An empty payload and one that fails to decode both give nullopt, so callers can't tell them
// apart; most just leave the model as it was.
template <typename T>
std::optional<T> Decode(const EventEnvelope& env) {
  if (env.payload.Empty()) return std::nullopt;
  auto r = base::DecodeJson<T>(env.payload.Bytes());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// For payloads read field by field. A payload that parses but isn't an object, such as an array,
// is refused too, so callers may call find on the result without a further check.
std::optional<Json> ParseObject(const EventEnvelope& env) {
  if (env.payload.Empty()) return std::nullopt;
  auto r = base::ParseJsonStrict(env.payload.Bytes());
  if (!r || !r->is_object()) return std::nullopt;
  return std::move(*r);
}

// A missing member and one of another type both read as "", so callers need just one test for
// empty.
std::string StrField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing or null member reads as 0 and leaves ok alone; a member of another type, such as a
// string, reads as 0 and sets ok to false. Since ok is never set back to true, one flag can cover
// several reads. Fractions are cut toward zero: 2.9 gives 2.
int64_t IntField(const Json& j, const char* key, bool* ok = nullptr) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) {
    if (ok && it != j.end() && !it->is_null()) *ok = false;
    return 0;
  }
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// The handlers for tool output, start and finish drop calls with this mark in their id, so a
// nested call gets no block of its own from them.
bool IsNestedCall(std::string_view call_id) { return call_id.find("#nested") != std::string::npos; }

// Events without a turn id are taken to belong to the turn now in the projection. That makes the
// result depend on when it is called: once a turn end has cleared the projection's id, the result
// may be empty.
standard::TurnID TurnOf(const AdapterModel& m, const EventEnvelope& env) {
  return env.turn_id.String().empty() ? m.projection.turn_id : env.turn_id;
}

// The envelope's cycle wins, then the one inside the decoded event, then the projection's current
// cycle.
standard::CycleID CycleOf(const AdapterModel& m, const EventEnvelope& env,
                          const standard::CycleID& event_cycle = {}) {
  if (!env.cycle_id.String().empty()) return env.cycle_id;
  if (!event_cycle.String().empty()) return event_cycle;
  return m.projection.cycle_id;
}

// Returns a reference to one of its arguments, so the result must be used or copied while both
// still exist. It may still be empty, when b is.
template <typename T>
const T& FirstNonEmpty(const T& a, const T& b) {
  return a.String().empty() ? b : a;
}

// Picks a block id or counting key by precedence: callers pass the call id first, then the
// execution id, then in some cases the event id as the last resort.
std::string Identity(std::initializer_list<std::string_view> ids) {
  for (auto id : ids)
    if (!id.empty()) return std::string(id);
  return "";
}

// Display text of a message: its texts, plus image markers when images are shown.
std::string DisplayText(const AdapterModel& m, const standard::Message& msg) {
  std::string out;
  for (const auto& c : msg.content) {
    if (c.text) out += c.text->text;
    if (m.show_images && c.image) {
      // The line break goes in just when something precedes the marker, so a message that holds
      // one image and no text gives the marker alone.
      if (!out.empty()) out += '\n';
      out += fmt::format("[image: {}]", c.image->media_type);
    }
  }
  return out;
}

// Every other pending block of the turn and cycle stops streaming.
void StopOtherStreams(TimelineModel& t, const TimelineBlock* keep, const standard::TurnID& turn,
                      const standard::CycleID& cycle) {
  for (size_t i = t.LiveFrom(); i < t.Size(); ++i) {
    auto& b = t.blocks[i];
    // Pending stays set, so FindPending can still return the block and a later delta of the same
    // kind can take it up again. Both ids must match, which leaves blocks of other turns and
    // cycles alone.
    if (&b != keep && b.pending && b.turn_id == turn && b.cycle_id == cycle) b.streaming = false;
  }
}

// Unlike StopOtherStreams this also ends pending, after which further deltas can't find the blocks
// through FindPending. It closes what a commit left unclaimed, for example a streamed tool call
// whose id isn't in the committed message.
void SettleTurnCycle(TimelineModel& t, const standard::TurnID& turn,
                     const standard::CycleID& cycle) {
  for (size_t i = t.LiveFrom(); i < t.Size(); ++i) {
    auto& b = t.blocks[i];
    if (b.pending && b.turn_id == turn && b.cycle_id == cycle) {
      b.streaming = false;
      b.pending = false;
    }
  }
}

TimelineBlock NewBlock(std::string_view type, std::string id, standard::Time at) {
  TimelineBlock b;
  b.type = std::string(type);
  b.id = std::move(id);
  b.timestamp = at;
  return b;
}

void AppendSystem(AdapterModel& m, std::string id, standard::Time at, std::string text) {
  TimelineBlock b = NewBlock(block::kSystem, std::move(id), at);
  b.content = std::move(text);
  m.timeline.AppendBlock(std::move(b));
}

// Tool block templates.
enum class ToolTemplate { kStreaming, kRunning, kPlain };

// Streaming and running blocks start out live, plain ones start settled. The word "running" is a
// placeholder that PlaceholderContent recognises, so the first real output replaces it. The
// timestamp is left at zero for the caller to fill in.
TimelineBlock NewToolBlock(ToolTemplate tpl, std::string id) {
  TimelineBlock b = NewBlock(block::kTool, std::move(id), base::ZeroTime());
  if (tpl != ToolTemplate::kPlain) {
    b.streaming = true;
    b.pending = true;
  }
  if (tpl == ToolTemplate::kRunning) b.content = "running";
  return b;
}

// Tells whether a block's content is still filler that the first live output may overwrite. The
// words here must stay in step with what NewToolBlock writes.
bool PlaceholderContent(std::string_view content) {
  std::string_view t = base::ascii::TrimSpace(content);
  return t.empty() || t == "running" || t == "complete";
}

// Opens a new tool block when the latest earlier tool result names this tool as a possible next
// step. The block must already be in the timeline and have its tool name, since the scan skips it
// by address.
void UnfoldChainedTool(TimelineModel& t, TimelineBlock& nb) {
  if (nb.type != block::kTool || nb.tool_name.empty() || !t.MayHavePresentation()) return;
  for (auto it = t.blocks.rbegin(); it != t.blocks.rend(); ++it) {
    if (&*it == &nb || it->type != block::kTool || !it->tool_res || !it->tool_res->presentation) {
      continue;
    }
    // A result from another turn ends the search without unfolding. When either turn id is empty
    // the two can't be told apart, and the result still counts.
    if (!it->turn_id.String().empty() && !nb.turn_id.String().empty() &&
        it->turn_id != nb.turn_id) {
      return;
    }
    if (it->tool_res->presentation->NextIncludes(nb.tool_name)) {
      nb.expand_set = true;
      nb.expanded = true;
    }
    // The nearest result with a presentation decides alone; older ones are not asked, even when
    // this one doesn't name the tool.
    return;
  }
}

// Gives tool blocks that have no result an error result, so none is left looking unfinished after
// a failed or aborted turn. It walks the whole timeline and tests for a missing result instead of
// pending, because ApplyToolStarted clears pending on a block it finds while the tool still runs.
void CloseOutstandingToolBlocks(TimelineModel& t, standard::Time end) {
  for (auto& b : t.blocks) {
    if (b.type != block::kTool || b.tool_res) continue;
    // With neither id there is no call to which a result could belong, so such a block is left as
    // it is.
    if (b.call_id.empty() && b.execution_id.String().empty()) continue;
    // A zero timestamp means the start is unknown, and subtracting it would give a huge duration.
    // With a known start, an end 2.5 seconds later gives 2500.
    if (!base::IsZeroTime(b.timestamp)) {
      b.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - b.timestamp).count();
    }
    standard::ToolResult r;
    r.call_id = b.call_id;
    r.execution_id = b.execution_id;
    r.name = b.tool_name;
    r.is_error = true;
    r.content.push_back(standard::NewTextContent("tool execution cancelled"));
    b.tool_res = std::move(r);
    b.is_error = true;
    b.streaming = false;
    b.pending = false;
    b.FinishTiming(end);
    b.Touch();
  }
}

// ---- turns and cycles ----

void ApplyTurnStarted(AdapterModel& m, const EventEnvelope& env) {
  // Set before anything else in the turn, as TurnOf falls back on it for later events that carry
  // no turn id.
  m.projection.turn_id = env.turn_id;
  m.projection.turn_status = standard::TurnStatus("running");
  m.projection.todos.clear();
  m.projection.deliverables.clear();
  // The deliverables list has just been emptied, so focus can't stay on it.
  if (m.focus == kFocusDeliverables) m.focus = std::string(kFocusComposer);
  m.deliverables.selected_idx = 0;
  m.deliverables.notice.clear();
  m.turn_usage = {};
  m.turn_tools = 0;
  m.turn_changes = {};
  // Dropping the keys limits duplicate checks to one turn. The per-turn totals restart here as
  // well, while cumulative_usage is left to run on across turns.
  m.counted.clear();
  auto& s = m.status;
  s.turn_started_at = env.timestamp;
  s.generation_started_at = base::ZeroTime();
  s.last_output_at = base::ZeroTime();
  s.cycle = 0;
  s.tokens_per_second = 0;
  s.output_tokens = 0;
  s.budget = {};
  s.finalizing = false;
  s.active = true;
  m.composer_mode = std::string(kComposerModeSteering);
}

// Carries on a paused turn, so the turn id, usage and tool count stay as they were. The start time
// is filled in just when it is unknown; otherwise the pause counts toward the turn's elapsed time.
void ApplyTurnResumed(AdapterModel& m, const EventEnvelope& env) {
  m.projection.turn_status = standard::TurnStatus("running");
  m.status.active = true;
  if (base::IsZeroTime(m.status.turn_started_at)) m.status.turn_started_at = env.timestamp;
  m.composer_mode = std::string(kComposerModeSteering);
}

void ApplyCycleStarted(AdapterModel& m, const EventEnvelope& env) {
  // Must come before the CycleOf call below, which falls back on this field when the envelope has
  // no cycle id.
  m.projection.cycle_id = env.cycle_id;
  ++m.status.cycle;
  m.timeline.DropPendingOutsideCycle(TurnOf(m, env), CycleOf(m, env));
  // The output rate is measured per cycle. With these at zero, the next delta in RecordStreamDelta
  // starts a new clock and a new token estimate.
  m.status.generation_started_at = base::ZeroTime();
  m.status.last_output_at = base::ZeroTime();
  m.status.tokens_per_second = 0;
  m.status.output_tokens = 0;
  m.status.ClearRetry();
  if (auto snap = Decode<standard::CycleSnapshot>(env)) {
    // A snapshot that names no model leaves the current one in place instead of blanking it.
    if (!snap->model.ref.model_id.String().empty()) m.projection.model = snap->model;
  }
}

// Treats the event as a partial update: a counter that is missing from the payload or isn't a
// number keeps its last value.
void ApplyBudget(AdapterModel& m, const EventEnvelope& env) {
  auto j = ParseObject(env);
  if (!j) return;
  auto& b = m.status.budget;
  auto take = [&](const char* key, int64_t& field) {
    auto it = j->find(key);
    if (it != j->end() && it->is_number()) field = it->get<int64_t>();
  };
  take("CyclesUsed", b.cycles_used);
  take("ToolCallsUsed", b.tool_calls_used);
  take("StagnantCycles", b.stagnant_cycles);
  take("RepeatedErrors", b.repeated_errors);
  // The duration goes through a plain integer because take writes to an int64_t. Starting from the
  // current count means that an event without Elapsed puts the same value back.
  int64_t elapsed = b.elapsed.count();
  take("Elapsed", elapsed);
  b.elapsed = base::Duration(elapsed);
}

void ApplyProviderRetrying(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  auto j = ParseObject(env);
  if (!j) return;
  bool ok = true;
  int64_t attempt = IntField(*j, "attempt", &ok);
  int64_t max = IntField(*j, "max_attempts", &ok);
  int64_t delay = IntField(*j, "delay_ms", &ok);
  // One value of the wrong type discards the whole event. A missing value passes as 0, and a
  // missing attempt then makes SetProviderRetry clear the retry display.
  if (!ok) return;
  // The wait is counted from the host's clock, not from the event's timestamp. Attempt 2 of 5 with
  // a delay of 1500 ms sets the retry time 1.5 seconds from now.
  m.status.SetProviderRetry(static_cast<int>(attempt), static_cast<int>(max),
                            std::chrono::milliseconds(delay), StrField(*j, "error"), host.Now());
}

void ApplyModelSwitched(AdapterModel& m, const EventEnvelope& env) {
  auto model = Decode<standard::Model>(env);
  if (!model) return;
  m.projection.model = *model;
  const auto& ref = model->ref;
  // Without a provider the bare model id is shown, which avoids a leading slash.
  std::string name = ref.provider_id.String().empty()
                         ? ref.model_id.String()
                         : ref.provider_id.String() + "/" + ref.model_id.String();
  AppendSystem(m, env.id.String(), env.timestamp, "Model switched to " + name);
}

void ApplyReasoningChanged(AdapterModel& m, const EventEnvelope& env) {
  auto j = ParseObject(env);
  if (!j) return;
  std::string level = StrField(*j, "reasoning");
  static constexpr std::array<std::string_view, 7> kLevels{"low",   "max",    "off",    "high",
                                                           "xhigh", "medium", "minimal"};
  // Text that isn't a listed level, including the empty string from a missing field, adds no line
  // to the timeline.
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) return;
  AppendSystem(m, env.id.String(), env.timestamp, "Thinking level set to " + level);
}

// The part of a turn end that all four outcomes share. It leaves the turn id alone, because a
// paused turn must keep it in order to resume while the other outcomes clear it themselves.
void EndState(AdapterModel& m, std::string_view outcome) {
  m.status.finalizing = false;
  m.composer_mode = std::string(kComposerModeTurn);
  m.status.active = false;
  m.status.ClearRetry();
  m.projection.turn_status = standard::TurnStatus(std::string(outcome));
}

void SettleBlocks(TimelineModel& t) { t.SettleAll(); }

void AppendError(AdapterModel& m, const EventEnvelope& env, std::string text) {
  TimelineBlock b = NewBlock(block::kError, env.id.String(), env.timestamp);
  b.content = std::move(text);
  b.is_error = true;
  m.timeline.AppendBlock(std::move(b));
}

// May return a null command; BatchCmds filters those out, so the caller can push the result
// unchecked.
Cmd AutoName(const AdapterModel& m, AdapterHost& host) {
  return m.projection.session_id.String().empty() ? nullptr : host.AutoNameSession();
}

// Returns the notification and auto-name commands of the turn end.
std::vector<Cmd> ApplyTurnEnd(AdapterModel& m, AdapterHost& host, const EventEnvelope& env,
                              EventKind kind) {
  // Completed, failed and aborted turns produce a notification and an auto-name command. A paused
  // turn isn't over and returns none.
  std::vector<Cmd> cmds;
  auto notify = [&] { cmds.push_back(host.NotifyTurnFinished(env.type.String(), env.timestamp)); };
  auto autoname = [&] { cmds.push_back(AutoName(m, host)); };
  switch (kind) {
    case EventKind::kTurnCompleted:
      notify();
      autoname();
      RetireCompactionCard(m.timeline);
      // Called while the projection still holds the turn and cycle ids, which the next two
      // statements clear.
      AppendTurnSummary(m, "", env);
      m.projection.turn_id = {};
      m.projection.cycle_id = {};
      EndState(m, "completed");
      SettleBlocks(m.timeline);
      break;
    case EventKind::kTurnFailed:
      notify();
      autoname();
      RetireCompactionCard(m.timeline);
      m.projection.turn_id = {};
      EndState(m, "failed");
      // A failed turn won't deliver the results that are still due, so its open tool blocks get an
      // error result. A completed or paused turn skips this step.
      CloseOutstandingToolBlocks(m.timeline, env.timestamp);
      SettleBlocks(m.timeline);
      // Appended after the existing blocks have been settled and closed, so the error stands below
      // them in the timeline.
      AppendError(m, env, FriendlyErrorText(env.payload.Bytes()));
      AppendTurnSummary(m, "failed", env);
      break;
    case EventKind::kTurnAborted:
      AppendTurnSummary(m, "aborted", env);
      notify();
      autoname();
      RetireCompactionCard(m.timeline);
      m.projection.turn_id = {};
      EndState(m, "aborted");
      CloseOutstandingToolBlocks(m.timeline, env.timestamp);
      SettleBlocks(m.timeline);
      AppendError(m, env, "Cancelled");
      break;
    case EventKind::kTurnPaused:
      AppendTurnSummary(m, "paused", env);
      RetireCompactionCard(m.timeline);
      // The turn id stays in the projection, so that ApplyTurnResumed and later events without an
      // id still refer to this turn.
      EndState(m, "paused");
      SettleBlocks(m.timeline);
      break;
    default:
      break;
  }
  return cmds;
}

// ---- messages and streamed text ----

void ApplyUserMessageOf(AdapterModel& m, const EventEnvelope& env,
                        const standard::Message* msg) {
  // Takes a message that is already decoded, so the committed-message event and ApplyNodeCreated
  // can share it. Here the block's turn and cycle come straight from the envelope, with no
  // fallback to the projection.
  TimelineBlock b = NewBlock(block::kUser, msg->id.String(), msg->created_at);
  b.message_id = msg->id;
  b.turn_id = env.turn_id;
  b.cycle_id = env.cycle_id;
  b.content = DisplayText(m, *msg);
  m.timeline.AppendBlock(std::move(b));
}

void ApplyUserMessage(AdapterModel& m, const EventEnvelope& env) {
  if (auto msg = Decode<standard::Message>(env)) ApplyUserMessageOf(m, env, &*msg);
}

// The NUL byte keeps the two ids apart: turn "a" with cycle "bc" and turn "ab" with cycle "c"
// would otherwise give the same key.
std::string CommittedKey(const standard::TurnID& turn, const standard::CycleID& cycle) {
  return "committed:" + turn.String() + '\0' + cycle.String();
}

void ApplyTextDelta(AdapterModel& m, const EventEnvelope& env, std::string_view kind) {
  // Runs before the payload is decoded: a delta of whatever content shows that the provider is
  // answering again, so the retry notice has to go.
  m.status.ClearRetry();
  auto ev = Decode<standard::ModelEvent>(env);
  if (!ev || ev->data.text.empty()) return;
  const std::string& text = ev->data.text;
  m.status.RecordStreamDelta(text, env.timestamp);
  standard::TurnID turn = TurnOf(m, env);
  standard::CycleID cycle = CycleOf(m, env, ev->cycle_id);
  // The merged stream may deliver a transient delta after the durable commit of its cycle: the
  // committed message already holds the text.
  if (m.counted.contains(CommittedKey(turn, cycle))) return;
  TimelineBlock* b = m.timeline.FindPending(kind, turn, cycle);
  if (b) {
    if (!b->streaming) {
      b->streaming = true;
      // Has to happen before the new text is added. The text shown before the interruption counts
      // as revealed and the reveal goes on from there: with 120 bytes present and 8 arriving,
      // revealed is 120 and the content grows to 128.
      b->revealed = static_cast<int64_t>(b->content.size());
    }
    b->content += text;
  } else {
    // The event id is provisional; ApplyAssistantMessageOf replaces it with an id made from the
    // message id at commit.
    TimelineBlock nb = NewBlock(kind, env.id.String(), env.timestamp);
    nb.streaming = true;
    nb.pending = true;
    nb.turn_id = turn;
    nb.cycle_id = cycle;
    nb.content = text;
    m.timeline.AppendBlock(std::move(nb));
    // The local block was moved into the timeline, so the pointer has to be taken from there.
    b = m.timeline.LastBlock();
  }
  // Within one turn and cycle the block just written is the one that streams, so reasoning stops
  // streaming as soon as answer text or a tool call begins.
  StopOtherStreams(m.timeline, b, turn, cycle);
}

// Turns a cycle's streamed draft into its final form. Pending reasoning and answer blocks are
// overwritten in place, or new ones inserted when nothing was streamed; then tool calls are
// matched by id, leftovers settled and usage counted. Repeating it for the same message doesn't
// count usage twice within a turn.
void ApplyAssistantMessageOf(AdapterModel& m, const EventEnvelope& env,
                             const standard::AssistantMessage* msg) {
  std::string reasoning;
  for (const auto& c : msg->content) {
    if (c.type.String() != "reasoning" || !c.reasoning || c.reasoning->summary.empty()) continue;
    // Several summaries become one block, set apart by a blank line; items without a summary add
    // nothing.
    if (!reasoning.empty()) reasoning += "\n\n";
    reasoning += c.reasoning->summary;
  }
  std::string answer = DisplayText(m, *msg);
  standard::TurnID turn = TurnOf(m, env);
  standard::CycleID cycle = CycleOf(m, env);
  const std::string mid = msg->id.String();
  // From here on ApplyTextDelta and the tool-call path of ApplyToolOutputDelta ignore deltas of
  // this turn and cycle, which would otherwise add text the message already holds.
  m.counted.insert(CommittedKey(turn, cycle));

  if (TimelineBlock* r = m.timeline.FindPending(block::kReasoning, turn, cycle)) {
    // A message that carries no reasoning summary keeps the text that was streamed, so what the
    // user has already read doesn't disappear.
    if (!reasoning.empty()) r->content = reasoning;
    r->id = mid + "-reasoning";
    r->message_id = msg->id;
    r->streaming = false;
    r->pending = false;
  } else if (!reasoning.empty()) {
    TimelineBlock nb = NewBlock(block::kReasoning, mid + "-reasoning", msg->created_at);
    nb.turn_id = turn;
    nb.cycle_id = cycle;
    nb.message_id = msg->id;
    nb.content = reasoning;
    // Reasoning comes before the answer and the tools of its cycle. Tool blocks may already exist
    // when the message is committed, so a plain append could put the reasoning below them.
    static constexpr std::array<std::string_view, 2> kBefore{block::kAssistant, block::kTool};
    m.timeline.InsertBeforeScopeType(turn, cycle, kBefore, std::move(nb));
  }

  if (TimelineBlock* a = m.timeline.FindPending(block::kAssistant, turn, cycle)) {
    if (!answer.empty()) a->content = answer;
    a->id = mid;
    a->message_id = msg->id;
    a->streaming = false;
    a->pending = false;
    // The cached rendering was made from the streamed text; clearing it together with its input
    // hash keeps it from being reused for the committed text.
    a->rendered.clear();
    a->render_input_hash = 0;
  } else if (!answer.empty()) {
    TimelineBlock nb = NewBlock(block::kAssistant, mid, msg->created_at);
    nb.turn_id = turn;
    nb.cycle_id = cycle;
    nb.message_id = msg->id;
    nb.content = answer;
    static constexpr std::array<std::string_view, 1> kBefore{block::kTool};
    m.timeline.InsertBeforeScopeType(turn, cycle, kBefore, std::move(nb));
  }

  for (const auto& c : msg->content) {
    if (c.type.String() != "tool_call" || !c.tool_call) continue;
    const auto& call = *c.tool_call;
    std::string title = ToolTitle(call.name, call.arguments.Bytes(), m.working_directory);
    TimelineBlock* b = m.timeline.FindTool(call.id, "");
    // Missing when no delta of this call was streamed, as when the event source sends committed
    // records alone.
    if (!b) {
      TimelineBlock nb = NewToolBlock(ToolTemplate::kPlain, call.id);
      nb.call_id = call.id;
      nb.turn_id = turn;
      nb.cycle_id = cycle;
      nb.message_id = msg->id;
      nb.tool_name = call.name;
      nb.title = title;
      nb.timestamp = msg->created_at;
      m.timeline.AppendBlock(std::move(nb));
      b = m.timeline.LastBlock();
      UnfoldChainedTool(m.timeline, *b);
    }
    // Applied to found and new blocks alike. A block built from deltas may hold a partial name or
    // partial arguments, and the committed call replaces them as a whole.
    b->id = call.id;
    b->call_id = call.id;
    b->message_id = msg->id;
    b->tool_name = call.name;
    b->title = title;
    b->tool_call = standard::ToolCallEvent{call.id, call.name, call.arguments.Bytes(), call.index};
    b->streaming = false;
    b->pending = false;
    m.timeline.NoteKeys(*b);
  }
  // Has to follow the matching above, because FindPending needs the reasoning and answer blocks to
  // be pending still.
  SettleTurnCycle(m.timeline, turn, cycle);

  if (msg->usage) {
    standard::Usage u = *msg->usage;
    // A cost reported with the usage is kept; the model's prices are consulted just when there is
    // none.
    if (!u.cost && m.projection.model) {
      standard::ResolveUsageCost(&u, nullptr, &*m.projection.model);
    }
    m.latest_usage = u;
    m.projection.usage = u;
    // insert reports true for a new key alone, so a message that arrives both as its own event and
    // inside a created node adds to the totals once. Without a message id the event id serves as
    // the key.
    if (m.counted.insert("usage:" + (mid.empty() ? env.id.String() : mid)).second) {
      m.cumulative_usage.Add(u);
      m.turn_usage.Add(u);
    }
    // The end of generation is the last streamed output if there was one, then the message's
    // creation time, then the event's time.
    standard::Time end = m.status.last_output_at;
    if (base::IsZeroTime(end)) end = msg->created_at;
    if (base::IsZeroTime(end)) end = env.timestamp;
    const auto& start = m.status.generation_started_at;
    // Replaces the estimate made from streamed text with one from the reported count: 600 output
    // tokens in 12 seconds give 50 per second. The test end > start rules out a division by zero
    // and a negative rate.
    if (!base::IsZeroTime(start) && end > start && u.output_tokens > 0) {
      double secs = std::chrono::duration<double>(end - start).count();
      m.status.tokens_per_second = static_cast<double>(u.output_tokens) / secs;
    }
  }
}

void ApplyAssistantMessage(AdapterModel& m, const EventEnvelope& env) {
  if (auto msg = Decode<standard::AssistantMessage>(env)) ApplyAssistantMessageOf(m, env, &*msg);
}

// Declared ahead because ApplyNodeCreated passes stored tool results to it, while the definition
// stands with the other tool handlers.
Cmd ApplyToolResultOf(AdapterModel& m, AdapterHost& host, const EventEnvelope& env,
                      std::optional<standard::ToolResult> r);

// Replays a stored node as the committed event it corresponds to, so that history and live events
// go through the same handlers. A tool_result node can hold several results and yields one batch
// of their commands; a node without a message or of another type changes nothing.
Cmd ApplyNodeCreated(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  auto node = Decode<standard::Node>(env);
  if (!node || !node->message) return nullptr;
  // The synthesised committed events go straight to their handlers with the records already
  // decoded (a transient event with no sequence skips the guard anyway).
  EventEnvelope syn = env;
  syn.seq = 0;
  syn.durability = standard::kEventDurabilityTransient;
  syn.payload = {};
  auto as = [&](EventKind k) {
    syn.type = standard::ToEventType(k);
    return syn;
  };
  const std::string& type = node->type.String();
  if (type == "user_message") {
    ApplyUserMessageOf(m, as(EventKind::kUserMessageCommitted), &*node->message);
    return nullptr;
  }
  if (type == "assistant_message") {
    standard::AssistantMessage am;
    // Moves just the message part into the derived record. The stop reason and usage belong to the
    // node itself, so they can still be read afterwards.
    static_cast<standard::Message&>(am) = std::move(*node->message);
    am.stop_reason = node->stop_reason;
    am.usage = node->usage;
    ApplyAssistantMessageOf(m, as(EventKind::kAssistantMessageCommitted), &am);
    return nullptr;
  }
  if (type != "tool_result") return nullptr;
  std::vector<Cmd> cmds;
  for (const auto& c : node->message->content) {
    standard::ToolResult r;
    if (c.tool_result) {
      const auto& tr = *c.tool_result;
      r.call_id = tr.tool_call_id;
      r.call_index = tr.call_index;
      r.name = tr.name;
      r.content = tr.content;
      r.is_error = tr.is_error;
      r.artifact = tr.artifact;
      r.presentation = tr.presentation;
      r.output_mode = standard::OutputMode(tr.artifact ? "artifact" : "inline");
      cmds.push_back(ApplyToolResultOf(m, host, as(EventKind::kToolResultCommitted), std::move(r)));
    } else if (c.text && !c.text->text.empty()) {
      // Bare text in a tool_result node has no call of its own, so the node id serves as both the
      // call and the execution id. That also gives ApplyToolResultOf a stable key for finding the
      // block and counting the tool once.
      r.execution_id = standard::ToolExecutionID(node->id.String());
      r.call_id = node->id.String();
      r.name = "shell";
      r.content.push_back(standard::NewTextContent(base::ToValidUtf8(c.text->text)));
      cmds.push_back(ApplyToolResultOf(m, host, as(EventKind::kToolResultCommitted), std::move(r)));
    }
  }
  return BatchCmds(std::move(cmds));
}

// ---- tools ----

void ApplyToolOutputDelta(AdapterModel& m, const EventEnvelope& env) {
  // One event kind carries two payload shapes. Text together with a call or execution id is live
  // output of a running tool; anything else is tried as a model event that holds a fragment of a
  // tool call still being written.
  auto j = ParseObject(env);
  if (!j) return;
  std::string text = StrField(*j, "text");
  std::string call_id = StrField(*j, "call_id");
  std::string exec_id = StrField(*j, "execution_id");
  if (!text.empty() && (!call_id.empty() || !exec_id.empty())) {
    if (IsNestedCall(call_id)) return;
    TimelineBlock* b = m.timeline.FindTool(call_id, exec_id);
    if (!b) {
      TimelineBlock nb = NewToolBlock(ToolTemplate::kStreaming,
                                      Identity({call_id, exec_id, env.id.String()}));
      nb.turn_id = env.turn_id;
      nb.cycle_id = env.cycle_id;
      nb.call_id = call_id;
      nb.execution_id = standard::ToolExecutionID(exec_id);
      nb.tool_name = StrField(*j, "name");
      nb.timestamp = env.timestamp;
      m.timeline.AppendBlock(std::move(nb));
      b = m.timeline.LastBlock();
    }
    // Drops the "running" placeholder before the first output, which would otherwise be joined to
    // it.
    if (PlaceholderContent(b->content)) b->content.clear();
    b->content.Edit([&](std::string& out) { AppendLiveOutput(out, text); });
    b->streaming = true;
    b->pending = true;
    // Output may reach a block that had already settled. Having made it live again, the handler
    // tells the timeline, since scans that start at LiveFrom() would otherwise be able to pass it
    // by.
    m.timeline.NoteLive(b);
    if (base::IsZeroTime(b->timestamp)) b->timestamp = env.timestamp;
    return;
  }
  auto ev = Decode<standard::ModelEvent>(env);
  if (!ev || !ev->data.tool_call) return;
  const auto& call = *ev->data.tool_call;
  standard::TurnID turn = TurnOf(m, env);
  standard::CycleID cycle = CycleOf(m, env, ev->cycle_id);
  // The committed message already set the full arguments, so a late fragment would be appended to
  // them a second time.
  if (m.counted.contains(CommittedKey(turn, cycle))) return;
  TimelineBlock* b = m.timeline.FindTool(call.id, "");
  if (!b) {
    // A fragment whose id matches no block can still continue a call that is being streamed. The
    // newest pending tool block of the same turn and cycle with the same call index is taken as
    // that call.
    for (auto it = m.timeline.blocks.rbegin(); it != m.timeline.blocks.rend(); ++it) {
      if (it->type == block::kTool && it->pending && it->turn_id == turn &&
          it->cycle_id == cycle && it->tool_call && it->tool_call->index == call.index) {
        b = &*it;
        break;
      }
    }
  }
  if (!b) {
    TimelineBlock nb = NewToolBlock(ToolTemplate::kStreaming, call.id);
    nb.call_id = call.id;
    nb.turn_id = turn;
    nb.cycle_id = cycle;
    nb.tool_name = call.name;
    nb.timestamp = env.timestamp;
    m.timeline.AppendBlock(std::move(nb));
    b = m.timeline.LastBlock();
    UnfoldChainedTool(m.timeline, *b);
  }
  // Later fragments may come without id or name, so empty values don't overwrite those already
  // known.
  if (!call.id.empty()) {
    b->id = call.id;
    b->call_id = call.id;
  }
  if (!call.name.empty()) b->tool_name = call.name;
  if (!b->tool_call) b->tool_call = standard::ToolCallEvent{call.id, call.name, "", call.index};
  // Arguments arrive in pieces and are joined in order: the piece {"path": followed by "a.txt"}
  // gives {"path":"a.txt"}. Until the last piece is in, the text may not be valid JSON.
  if (!call.arguments.empty()) b->tool_call->arguments += call.arguments;
  b->streaming = true;
  m.timeline.NoteLive(b);
  m.timeline.NoteKeys(*b);
  StopOtherStreams(m.timeline, b, turn, cycle);
}

bool IsSubagentTool(std::string_view name) { return name == "subagent" || name == "task"; }

// The loading flag is raised just when the host returns a command; with a null command no refresh
// would follow to lower it again.
Cmd SubagentRefresh(AdapterModel& m, AdapterHost& host) {
  Cmd c = host.RefreshSubagents();
  if (c) m.subagents_loading = true;
  return c;
}

Cmd ApplyToolStarted(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  m.status.ClearRetry();
  auto r = Decode<standard::ToolExecutionReceipt>(env);
  // Nested calls are recognised either by the receipt's parent field or by the mark in the call
  // id, and they get no block.
  if (!r || !r->nested_of.String().empty() || IsNestedCall(r->call_id)) return nullptr;
  Cmd cmd = IsSubagentTool(r->tool_name) ? SubagentRefresh(m, host) : nullptr;
  // The start time comes from the receipt, else from the event, else from the host's clock, so the
  // running timer has a start to count from.
  standard::Time start = r->started_at;
  if (base::IsZeroTime(start)) start = env.timestamp;
  if (base::IsZeroTime(start)) start = host.Now();
  TimelineBlock* b = m.timeline.FindTool(r->call_id, r->execution_id.String());
  if (b) {
    if (!r->call_id.empty()) b->call_id = r->call_id;
    b->execution_id = r->execution_id;
    // The receipt's ids take precedence over the envelope's, and the block's own are kept when
    // both are empty.
    b->turn_id = FirstNonEmpty(FirstNonEmpty(r->turn_id, env.turn_id), b->turn_id);
    b->cycle_id = FirstNonEmpty(FirstNonEmpty(r->cycle_id, env.cycle_id), b->cycle_id);
    b->streaming = true;
    // StopOtherStreams and SettleTurnCycle act on pending blocks, so clearing the flag lets a
    // running tool go on streaming while they handle the rest of its cycle.
    b->pending = false;
    b->timestamp = start;
    if (b->tool_name.empty()) b->tool_name = r->tool_name;
    m.timeline.NoteLive(b);
    m.timeline.NoteKeys(*b);
  } else {
    TimelineBlock nb =
        NewToolBlock(ToolTemplate::kRunning, Identity({r->call_id, r->execution_id.String()}));
    nb.turn_id = FirstNonEmpty(r->turn_id, env.turn_id);
    nb.cycle_id = FirstNonEmpty(r->cycle_id, env.cycle_id);
    nb.call_id = r->call_id;
    nb.execution_id = r->execution_id;
    nb.tool_name = r->tool_name;
    nb.timestamp = start;
    m.timeline.AppendBlock(std::move(nb));
  }
  return cmd;
}

// Ends the running state and the timing, but leaves tool_res unset; the output comes with the tool
// result. Failed and uncertain executions both arrive with completed false and are shown as
// errors.
Cmd ApplyToolFinished(AdapterModel& m, AdapterHost& host, const EventEnvelope& env,
                      bool completed) {
  auto r = Decode<standard::ToolExecutionReceipt>(env);
  if (!r || !r->nested_of.String().empty() || IsNestedCall(r->call_id)) return nullptr;
  Cmd cmd = IsSubagentTool(r->tool_name) ? SubagentRefresh(m, host) : nullptr;
  TimelineBlock* b = m.timeline.FindTool(r->call_id, r->execution_id.String());
  // No start and no call may have been seen for this execution, for instance when the receipt is
  // the first event about it, so a settled block is made on the spot.
  if (!b) {
    TimelineBlock nb =
        NewToolBlock(ToolTemplate::kPlain, Identity({r->call_id, r->execution_id.String()}));
    nb.turn_id = FirstNonEmpty(r->turn_id, env.turn_id);
    nb.cycle_id = FirstNonEmpty(r->cycle_id, env.cycle_id);
    nb.call_id = r->call_id;
    nb.execution_id = r->execution_id;
    nb.tool_name = r->tool_name;
    m.timeline.AppendBlock(std::move(nb));
    b = m.timeline.LastBlock();
  }
  b->streaming = false;
  b->pending = false;
  b->is_error = !completed;
  b->FinishTiming(host.Now());
  // Comes after FinishTiming so that the receipt's own times have the last word: started at 3.0 s
  // and completed at 4.25 s gives 1250, however late the event was handled.
  if (r->completed_at && !base::IsZeroTime(r->started_at)) {
    b->duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*r->completed_at - r->started_at)
            .count();
  }
  return cmd;
}

// Attaches a result to its tool block, creating the block when there is none. A result may arrive
// more than once for a call, so counting goes by key and the later result is merged with the
// earlier one before it replaces it.
Cmd ApplyToolResultOf(AdapterModel& m, AdapterHost& host, const EventEnvelope& env,
                      std::optional<standard::ToolResult> r) {
  if (r) {
    auto it = r->metadata.find("nested_of");
    if (it != r->metadata.end() && !it->second.empty()) return nullptr;
  }
  // A result that can't be decoded still counts as a tool run of this turn, though there is
  // nothing to show for it.
  if (!r) {
    ++m.turn_tools;
    return nullptr;
  }
  // The same precedence as for the block id. A call reported by its own event and again by a
  // created node gives the same "tool:" key twice and counts once.
  std::string key = Identity({r->call_id, r->execution_id.String(), env.id.String()});
  if (m.counted.insert("tool:" + key).second) ++m.turn_tools;
  TimelineBlock* b = m.timeline.FindTool(r->call_id, r->execution_id.String());
  if (!b) {
    TimelineBlock nb = NewToolBlock(
        ToolTemplate::kPlain, Identity({r->call_id, r->execution_id.String(), env.id.String()}));
    nb.turn_id = env.turn_id;
    nb.cycle_id = env.cycle_id;
    nb.call_id = r->call_id;
    nb.execution_id = r->execution_id;
    nb.tool_name = r->name;
    nb.timestamp = env.timestamp;
    m.timeline.AppendBlock(std::move(nb));
    b = m.timeline.LastBlock();
  }
  std::string text;
  for (const auto& c : r->content)
    if (c.text) text += c.text->text;
  // The block shows a shortened text, while the complete content stays in the stored result.
  b->content = BoundedPreview(text);
  // Needs both results at once, so it has to run before the old one is overwritten below.
  PreserveToolResultMedia(b->tool_res ? &*b->tool_res : nullptr, &*r);
  // For the same call, a presentation missing from the new result is carried over. emplace doesn't
  // overwrite, so where both have a metadata key the new value stays and the old ones just fill
  // the gaps.
  if (b->tool_res && b->tool_res->call_id == r->call_id) {
    if (!r->presentation) r->presentation = b->tool_res->presentation;
    for (const auto& [k, v] : b->tool_res->metadata) r->metadata.emplace(k, v);
  }
  b->tool_res = *r;
  m.timeline.NoteKeys(*b);
  // A result without a duration must not erase one that is known: 1250 from the receipt survives a
  // 0 here, while a reported 900 replaces it.
  if (r->duration_ms > 0 || b->duration_ms == 0) b->duration_ms = r->duration_ms;
  b->is_error = r->is_error;
  b->streaming = false;
  b->pending = false;
  b->FinishTiming(host.Now());
  b->Touch();
  if (r->artifact) b->artifact_ref = r->artifact->id.String();
  // Works on the copy stored in the block, which outlives this call, and not on the local r.
  return host.HydrateToolResultImages(*b, *b->tool_res);
}

Cmd ApplyToolResult(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  return ApplyToolResultOf(m, host, env, Decode<standard::ToolResult>(env));
}

// ---- steering, follow-ups, approvals ----

void RemovePending(std::vector<standard::CommandEnvelope>& list, const standard::CommandID& id) {
  std::erase_if(list, [&](const standard::CommandEnvelope& c) { return c.id == id; });
}

// Ignores commands without an id, which RemovePending couldn't single out later, and commands
// already listed, so a repeated queue event adds no second entry.
void AddPending(std::vector<standard::CommandEnvelope>& list, const standard::CommandEnvelope& c) {
  if (c.id.String().empty()) return;
  for (const auto& e : list)
    if (e.id == c.id) return;
  list.push_back(c);
}

// A missing or undecodable payload gives empty text; the caller still shows its block.
std::string InputOf(const standard::CommandEnvelope& c) {
  if (c.payload.Empty()) return "";
  auto p = base::DecodeJson<standard::SubmitTurnPayload>(c.payload.Bytes());
  return p ? p->input : "";
}

// The counter moves before the command is decoded, so an unreadable payload still counts. It stops
// at zero, because an injection can arrive whose queueing was not seen.
void ApplySteering(AdapterModel& m, const EventEnvelope& env, EventKind kind) {
  if (kind == EventKind::kSteeringQueued) {
    ++m.status.steering_queued;
  } else if (m.status.steering_queued > 0) {
    --m.status.steering_queued;
  }
  auto c = Decode<standard::CommandEnvelope>(env);
  if (!c) return;
  std::string input = InputOf(*c);
  // Built from the command id, which the queued and injected events share; this is how the second
  // finds the block the first made.
  std::string id = "steer-" + c->id.String();
  if (kind == EventKind::kSteeringQueued) {
    TimelineBlock b = NewBlock(block::kSteering, id, env.timestamp);
    b.pending = true;
    b.content = input;
    m.timeline.AppendBlock(std::move(b));
    AddPending(m.projection.pending_steering, *c);
    return;
  }
  if (TimelineBlock* found = m.timeline.FindByID(id)) {
    found->pending = false;
    found->timestamp = env.timestamp;
  } else {
    // No queued block was seen, so the input is shown as already injected, under the event's own
    // id.
    TimelineBlock nb = NewBlock(block::kSteering, env.id.String(), env.timestamp);
    nb.content = input;
    m.timeline.AppendBlock(std::move(nb));
  }
  RemovePending(m.projection.pending_steering, c->id);
}

// Queueing adds a pending block under an id made from the command id; consuming or cancelling
// finds it again by that id. A consumed follow-up loses its text, and a cancelled one is marked as
// an error unless it was guided.
void ApplyFollowup(AdapterModel& m, const EventEnvelope& env, EventKind kind) {
  auto c = Decode<standard::CommandEnvelope>(env);
  if (!c) return;
  std::string id = "followup-" + c->id.String();
  if (kind == EventKind::kFollowupQueued) {
    TimelineBlock b = NewBlock(block::kFollowup, id, env.timestamp);
    b.pending = true;
    b.content = InputOf(*c);
    m.timeline.AppendBlock(std::move(b));
    AddPending(m.projection.pending_followups, *c);
    return;
  }
  // Done before the block is looked up, so the pending list is right even when the timeline has no
  // such block.
  RemovePending(m.projection.pending_followups, c->id);
  TimelineBlock* b = m.timeline.FindByID(id);
  if (!b) return;
  b->pending = false;
  if (kind == EventKind::kFollowupConsumed) {
    b->content.clear();
    b->timestamp = env.timestamp;
  } else if (!b->guided) {
    b->is_error = true;
  }
}

// The bytes of a top-level member's value in text that parsed strictly, as they arrived;
// nullopt when there is no such member or its name is written with escapes.
std::optional<std::string_view> MemberBytes(std::string_view text, std::string_view name) {
  // Walks the text once without building values. It relies on the caller having parsed the text
  // strictly, since it does little checking itself. The view it returns points into the text and
  // lives no longer than that.
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && blank(text[i])) ++i;
  };
  // From just inside a string to just past its closing quote: the first quote after an even
  // run of backslashes.
  auto past_string = [&](size_t at) {
    for (size_t q; (q = text.find('"', at)) != std::string_view::npos; at = q + 1) {
      // Backslashes pair up from the left. A quote after one backslash is escaped and the search
      // goes on; after two, they form an escaped backslash and the quote closes the string.
      size_t slashes = 0;
      while (q - slashes > at && text[q - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return q + 1;
    }
    return text.size();
  };
  blanks();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    blanks();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t key = i + 1;
    i = past_string(key);
    // i is one past the closing quote. In {"id":1} the key starts at 2 and i is 5, so the length
    // is 5 - 1 - 2 = 2.
    const std::string_view member = text.substr(key, i - 1 - key);
    blanks();
    ++i;  // the colon
    blanks();
    const size_t from = i;
    // The value ends at the first comma or closing bracket outside nested brackets. In
    // {"arguments":{"a":[1,2]},"id":"x"} the comma between 1 and 2 is at depth 2 and is passed
    // over; the one before "id" is at depth 0 and stops the scan.
    for (int depth = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        // Strings are skipped whole, so brackets and commas inside them don't count. The minus one
        // makes up for the loop's own increment.
        i = past_string(i + 1) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']' || c == ',') && depth == 0) {
        break;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
    if (member == name) {
      std::string_view value = text.substr(from, i - from);
      while (!value.empty() && blank(value.back())) value.remove_suffix(1);
      return value;
    }
    // After the last member comes the closing brace, which means the name wasn't found.
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
}

// The request with its arguments as the runtime sent them: decoding them into a value and
// writing them out again would cost more than the rest of the dialog's frame, and could reorder
// their members.
std::optional<standard::ApprovalRequest> DecodeApprovalRequest(const EventEnvelope& env) {
  if (env.payload.Empty()) return std::nullopt;
  const std::string_view text = env.payload.Bytes();
  auto j = base::ParseJsonStrict(text);
  if (!j || !j->is_object()) return std::nullopt;
  // The arguments are cut out of the raw text first and removed from the parsed tree, so the
  // conversion below doesn't handle them. If the member can't be found by its plain name, it stays
  // in the tree and is converted with the rest.
  const auto args = MemberBytes(text, "arguments");
  if (args) j->erase("arguments");
  auto req = base::FromJson<standard::ApprovalRequest>(*j);
  if (!req) return std::nullopt;
  // The slice comes from text that has just passed the strict parse, so it isn't checked again. It
  // is copied because the request outlives the payload view; a literal null leaves the field at
  // its default.
  if (args && *args != "null") req->arguments = base::RawJson::Unchecked(std::string(*args));
  return std::move(*req);
}

Cmd ApplyApprovalRequested(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  auto req = DecodeApprovalRequest(env);
  if (!req) return nullptr;
  // The request is kept in two places, and ApplyApprovalResolved must clear both.
  m.approval = *req;
  m.projection.approval = *req;
  // Focus leaves the jobs or deliverables panel for the composer, which is also where
  // ApplyApprovalResolved puts it when the dialog closes.
  if (m.focus == kFocusJobs || m.focus == kFocusDeliverables) {
    if (m.focus == kFocusDeliverables) m.deliverables.notice.clear();
    m.focus = std::string(kFocusComposer);
  }
  m.modal = std::string(kModalApproval);
  m.modal_scroll = 0;
  // Called once the model is complete, so a host that looks at it sees the new request and the
  // open dialog.
  host.ApprovalChanged();
  return host.NotifyApprovalRequested(*req);
}

void ApplyApprovalResolved(AdapterModel& m, AdapterHost& host) {
  m.approval.reset();
  m.projection.approval.reset();
  // Another dialog may have replaced the approval one in the meantime; it then stays open and
  // focus isn't moved.
  if (m.modal == kModalApproval) {
    m.modal = std::string(kModalNone);
    m.focus = std::string(kFocusComposer);
  }
  host.ApprovalChanged();
}

// ---- tasks, goals, workspace, compaction, subagents, notices ----

void ApplyGoalChanged(AdapterModel& m, const EventEnvelope& env) {
  auto g = Decode<standard::GoalChange>(env);
  if (!g) return;
  const std::string& op = g->operation.String();
  // An event without a goal is treated like an explicit clear, whatever its operation says.
  if (op == "clear" || !g->goal) {
    m.projection.goal.reset();
    return;
  }
  m.projection.goal = g->goal->Clone();
  // Creating and editing are announced in the timeline; other operations update the goal without a
  // line.
  if (op == "create" || op == "edit") {
    AppendSystem(m, "", env.timestamp, "✓ " + standard::FormatGoal(&*m.projection.goal));
  }
}

// Stores the task state and derives from it the flatter progress record that is kept beside it.
// Steps that are completed, skipped and active, one of each, give two completed entries and one
// pending; a step with some other status appears in neither list.
void ApplyTaskState(AdapterModel& m, const EventEnvelope& env) {
  auto t = Decode<standard::TaskState>(env);
  if (!t) return;
  standard::TaskProgress p;
  p.goal = t->goal;
  p.current = t->progress.current;
  p.problems = t->progress.problems;
  p.updated_at = t->progress.updated_at;
  for (const auto& s : t->plan.steps) {
    const std::string& st = s.status.String();
    if (st == "completed" || st == "skipped") p.completed.push_back(s.description);
    if (st == "active" || st == "blocked" || st == "pending") p.pending.push_back(s.description);
  }
  // The move comes last, because the progress record is built from t above.
  m.projection.task = std::move(*t);
  m.projection.progress = std::move(p);
}

void ApplyWorkspaceChanges(AdapterModel& m, const EventEnvelope& env) {
  auto j = ParseObject(env);
  if (!j) return;
  auto files = j->find("files");
  if (files == j->end() || !files->is_array() || files->empty()) return;
  TurnChanges tc;
  for (const auto& f : *files) {
    // The new changes are collected aside, so one malformed entry leaves the previous turn_changes
    // whole. The totals below are read from the payload and not summed from the files.
    if (!f.is_object()) return;
    tc.files.push_back({StrField(f, "path"), static_cast<int>(IntField(f, "added")),
                        static_cast<int>(IntField(f, "deleted"))});
  }
  tc.added = static_cast<int>(IntField(*j, "added"));
  tc.deleted = static_cast<int>(IntField(*j, "deleted"));
  m.turn_changes = std::move(tc);
}

// Keeps live processes in the projection and drops them once they end. An event without an id
// can't be tracked and is ignored.
Cmd ApplyProcessState(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  auto p = Decode<standard::ProcessState>(env);
  if (!p || p->id.empty()) return nullptr;
  if (standard::Live(p->status)) {
    m.projection.processes[p->id] = *p;
    return nullptr;
  }
  m.projection.processes.erase(p->id);
  // Subagents are left out here because Dispatch notifies about them when their settled event
  // arrives.
  Cmd cmd = p->kind == standard::kProcessKindSubagent ? nullptr : host.NotifyBackgroundJob(*p);
  host.JobEnded(*p);
  if (m.focus == kFocusJobs) {
    bool live = false;
    // Leaves the jobs panel once no live process remains; the ended one was erased above, so it
    // doesn't count.
    for (const auto& [id, st] : m.projection.processes) live = live || standard::Live(st.status);
    if (!live) m.focus = std::string(kFocusComposer);
  }
  return cmd;
}

void ApplyCompactionCreated(AdapterModel& m, const EventEnvelope& env) {
  // A payload that can't be decoded leaves this record at its defaults, and the running card is
  // still finished instead of staying active.
  standard::Compaction c;
  if (auto d = Decode<standard::Compaction>(env)) c = std::move(*d);
  // A card that showed progress becomes the finished one in place, which keeps its position in the
  // timeline; without one, a new block is added at the end.
  if (TimelineBlock* card = m.timeline.RunningCompaction()) {
    card->id = env.id.String();
    card->running = false;
    card->stage.clear();
    card->percent = 1;
    card->summary_tokens = 0;
    card->summary_budget = 0;
    card->content = c.summary;
    card->token_before = c.token_before;
    card->token_after = c.token_after;
    card->timestamp = env.timestamp;
    // The reason already on the card is kept when the record gives none.
    if (!c.reason.empty()) card->reason = c.reason;
    card->Touch();
  } else {
    TimelineBlock b = NewBlock(block::kCompaction, env.id.String(), env.timestamp);
    b.content = c.summary;
    b.token_before = c.token_before;
    b.token_after = c.token_after;
    b.reason = c.reason;
    m.timeline.AppendBlock(std::move(b));
  }
  // The context is now as large as the compacted one, so the latest usage is replaced by that
  // figure as input tokens. The turn and cumulative totals don't change, since nothing was spent
  // according to this record.
  if (c.token_after >= 1) {
    standard::Usage u;
    u.input_tokens = c.token_after;
    m.latest_usage = u;
  }
}

// Picks the handler for a known kind. Handlers that yield one command return it; a turn end yields
// several, which go out through end_cmds for ApplyEvent to batch.
Cmd Dispatch(AdapterModel& m, AdapterHost& host, const EventEnvelope& env, EventKind kind,
             std::vector<Cmd>& end_cmds) {
  switch (kind) {
    case EventKind::kTurnStarted:
      ApplyTurnStarted(m, env);
      return nullptr;
    case EventKind::kTurnResumed:
      ApplyTurnResumed(m, env);
      return nullptr;
    case EventKind::kTurnPaused:
    case EventKind::kTurnCompleted:
    case EventKind::kTurnFailed:
    case EventKind::kTurnAborted:
      end_cmds = ApplyTurnEnd(m, host, env, kind);
      return nullptr;
    case EventKind::kCycleStarted:
      ApplyCycleStarted(m, env);
      return nullptr;
    case EventKind::kFinalizationStarted:
      m.status.finalizing = true;
      return nullptr;
    case EventKind::kBudgetUpdated:
      ApplyBudget(m, env);
      return nullptr;
    case EventKind::kProviderRetrying:
      ApplyProviderRetrying(m, host, env);
      return nullptr;
    case EventKind::kModelSwitched:
      ApplyModelSwitched(m, env);
      return nullptr;
    case EventKind::kReasoningChanged:
      ApplyReasoningChanged(m, env);
      return nullptr;
    case EventKind::kUserMessageCommitted:
      ApplyUserMessage(m, env);
      return nullptr;
    case EventKind::kModelTextDelta:
      ApplyTextDelta(m, env, block::kAssistant);
      return nullptr;
    case EventKind::kReasoningDelta:
      ApplyTextDelta(m, env, block::kReasoning);
      return nullptr;
    case EventKind::kAssistantMessageCommitted:
      ApplyAssistantMessage(m, env);
      return nullptr;
    case EventKind::kNodeCreated:
      return ApplyNodeCreated(m, host, env);
    case EventKind::kToolOutputDelta:
      ApplyToolOutputDelta(m, env);
      return nullptr;
    case EventKind::kToolExecutionStarted:
      return ApplyToolStarted(m, host, env);
    case EventKind::kToolExecutionCompleted:
      return ApplyToolFinished(m, host, env, true);
    case EventKind::kToolExecutionFailed:
    case EventKind::kToolExecutionUncertain:
      return ApplyToolFinished(m, host, env, false);
    case EventKind::kToolResultCommitted:
      return ApplyToolResult(m, host, env);
    case EventKind::kSteeringQueued:
    case EventKind::kSteeringInjected:
      ApplySteering(m, env, kind);
      return nullptr;
    case EventKind::kFollowupQueued:
    case EventKind::kFollowupConsumed:
    case EventKind::kFollowupCancelled:
      ApplyFollowup(m, env, kind);
      return nullptr;
    case EventKind::kApprovalRequested:
      return ApplyApprovalRequested(m, host, env);
    case EventKind::kApprovalResolved:
      ApplyApprovalResolved(m, host);
      return nullptr;
    case EventKind::kGoalChanged:
      ApplyGoalChanged(m, env);
      return nullptr;
    case EventKind::kTodoUpdated:
      if (auto t = Decode<std::vector<standard::TodoItem>>(env)) m.projection.todos = std::move(*t);
      return nullptr;
    case EventKind::kTaskStateUpdated:
      ApplyTaskState(m, env);
      return nullptr;
    case EventKind::kTaskStatusChanged:
      // An update needs a task to apply to; without one it is dropped. The change is made on a
      // clone that then replaces the stored state.
      if (m.projection.task) {
        if (auto j = ParseObject(env)) {
          standard::TaskState t = m.projection.task->Clone();
          t.status = standard::TaskStatus(StrField(*j, "status"));
          t.evidence.stop_reason = StrField(*j, "reason");
          m.projection.task = std::move(t);
        }
      }
      return nullptr;
    case EventKind::kTaskEvidenceUpdated:
      if (m.projection.task) {
        if (auto u = Decode<standard::TaskEvidenceUpdate>(env)) {
          standard::TaskState t = m.projection.task->Clone();
          foundation::task::MergeEvidenceUpdate(&t, *u);
          m.projection.task = std::move(t);
        }
      }
      return nullptr;
    case EventKind::kTaskProgressUpdated:
    case EventKind::kProgressUpdated:
      if (auto p = Decode<standard::TaskProgress>(env)) {
        // Reads p before the next statement moves it away. The task state is rebuilt from the
        // older progress form, so both views stay in agreement.
        m.projection.task = standard::TaskStateFromLegacyProgress(*p);
        m.projection.progress = std::move(*p);
      }
      return nullptr;
    case EventKind::kTaskEvidenceChanged:
      ApplyWorkspaceChanges(m, env);
      return nullptr;
    case EventKind::kDeliverablesPresented:
      if (auto d = Decode<std::vector<standard::Deliverable>>(env)) {
        m.projection.deliverables = std::move(*d);
        int n = static_cast<int>(m.projection.deliverables.size());
        // Keeps the selection inside the new list: index 5 with three entries becomes 2, an empty
        // list gives -1, and a later list with entries brings -1 back to 0.
        m.deliverables.selected_idx = n == 0 ? -1 : std::clamp(m.deliverables.selected_idx, 0, n - 1);
        m.deliverables.notice.clear();
      }
      return nullptr;
    case EventKind::kProcessStateChanged:
      return ApplyProcessState(m, host, env);
    case EventKind::kBranchHeadMoved:
      if (auto j = ParseObject(env)) {
        std::string head = StrField(*j, "new_head");
        if (head.empty()) return nullptr;
        std::string branch = StrField(*j, "branch_id");
        std::string text = fmt::format("Rewound to {}", head);
        if (!branch.empty()) text += " on " + branch;
        text += " — the transcript is kept; the next turn continues from there";
        AppendSystem(m, "", host.Now(), std::move(text));
      }
      return nullptr;
    case EventKind::kCompactionCreated:
      ApplyCompactionCreated(m, env);
      return nullptr;
    case EventKind::kSubagentStarted:
      if (auto s = Decode<standard::SubagentStarted>(env); s && !s->child.String().empty()) {
        return SubagentRefresh(m, host);
      }
      return nullptr;
    case EventKind::kSubagentSettled:
      if (auto s = Decode<standard::SubagentSettled>(env); s && !s->child.String().empty()) {
        // The list is refreshed and the user notified; BatchCmds copes with either command being
        // null.
        return BatchCmds({SubagentRefresh(m, host),
                          host.NotifySubagentSettled(s->child.String(), s->stop_reason.String(),
                                                     s->title, s->settled_at)});
      }
      return nullptr;
    // Kinds that need no change here are listed one by one without a default, so a compiler that
    // warns about unhandled enumerators will point out a kind added later.
    case EventKind::kSessionCreated:
    case EventKind::kBranchCreated:
    case EventKind::kBranchSwitched:
    case EventKind::kSessionCopied:
    case EventKind::kSessionRenamed:
    case EventKind::kCycleCompleted:
    case EventKind::kSteeringCancelled:
    case EventKind::kPlanModeChanged:
    case EventKind::kCheckpointSaved:
    case EventKind::kDelegationPolicy:
    case EventKind::kSubagentScope:
    case EventKind::kSubagentResult:
    case EventKind::kSubagentRemote:
    case EventKind::kBrowserSessionConnected:
    case EventKind::kBrowserTabOpened:
    case EventKind::kBrowserNavigated:
    case EventKind::kBrowserActionCompleted:
    case EventKind::kBrowserDownloadCompleted:
    case EventKind::kBrowserUploadCompleted:
    case EventKind::kBrowserSessionDisconnected:
    case EventKind::kComputerActionCompleted:
    case EventKind::kProgressTick:
    case EventKind::kProviderHealth:
    case EventKind::kRuntimeNotification:
      return nullptr;
  }
  return nullptr;
}

// Types outside the store's catalogue that the adapter handles.
Cmd DispatchExtra(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  const std::string& type = env.type.String();
  if (type == "compaction_progress") {
    if (auto p = Decode<standard::CompactionProgress>(env)) {
      return HandleCompactionProgress(m, host, *p);
    }
  } else if (type == "skill_candidates_suggested") {
    auto j = ParseObject(env);
    if (!j) return nullptr;
    auto it = j->find("skills");
    if (it == j->end() || !it->is_array() || it->empty()) return nullptr;
    std::string names;
    for (const auto& s : *it) {
      // One item that isn't a string drops the whole notice, so no partial list is shown.
      if (!s.is_string()) return nullptr;
      if (!names.empty()) names += ", ";
      names += s.get<std::string>();
    }
    AppendSystem(m, env.id.String(), env.timestamp, "Suggested skills for this turn: " + names);
  }
  return nullptr;
}

}  // namespace

void StatusModel::ClearRetry() {
  retry_attempt = 0;
  retry_max = 0;
  retry_until = base::ZeroTime();
  retry_error.clear();
}

void StatusModel::SetProviderRetry(int attempt, int max, base::Duration delay,
                                   std::string_view error, standard::Time now) {
  // Attempts count from 1; zero or less means that no retry is under way.
  if (attempt <= 0) {
    ClearRetry();
    return;
  }
  retry_attempt = attempt;
  retry_max = max;
  // A negative delay counts as none, which keeps the retry time from lying in the past when it is
  // set.
  retry_until = now + std::max(delay, base::Duration(0));
  retry_error = std::string(base::ascii::TrimSpace(error));
}

// Estimates the output rate while text streams, before real token counts are known. Kana, Han and
// Hangul characters count as one token and other characters as a quarter: "abcd" and two Han
// characters make 4 × 0.25 + 2 = 3 tokens, which over 1.5 seconds is 2 per second.
void StatusModel::RecordStreamDelta(std::string_view text, standard::Time at) {
  if (text.empty()) return;
  if (base::IsZeroTime(at)) at = base::Now();
  if (base::IsZeroTime(generation_started_at)) generation_started_at = at;
  last_output_at = at;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(text, i, &w);
    bool wide = (r >= 0x3040 && r <= 0x30ff) || (r >= 0x3400 && r <= 0x9fff) ||
                (r >= 0xac00 && r <= 0xd7af) || (r >= 0xf900 && r <= 0xfaff) ||
                (r >= 0x20000 && r <= 0x2fa1f);
    output_tokens += wide ? 1.0 : 0.25;
    // Moves on by at least one byte, so the loop ends even if the decoder reports a width of zero.
    i += std::max<size_t>(w, 1);
  }
  double secs = std::chrono::duration<double>(last_output_at - generation_started_at).count();
  // At the first delta the start and the last output are the same moment, so no rate can be given
  // yet.
  if (secs > 0) tokens_per_second = output_tokens / secs;
}

std::string TurnChanges::Label() const {
  if (files.empty()) return "";
  std::string out;
  // Up to three paths are listed in full. Five files starting with a.cpp give "5 files (a.cpp,
  // …)", and with 12 lines added and 3 deleted " (+12/−3)" follows.
  if (files.size() <= 3) {
    for (const auto& f : files) {
      if (!out.empty()) out += ", ";
      out += f.path;
    }
  } else {
    out = fmt::format("{} files ({}, …)", files.size(), files.front().path);
  }
  if (added != 0 || deleted != 0) out += fmt::format(" (+{}/\u2212{})", added, deleted);
  return out;
}

namespace {
std::string SlashPath(std::string_view p) {
  std::string_view t = base::ascii::TrimSpace(p);
  if (t.empty()) return "";
  std::string s(t);
  std::replace(s.begin(), s.end(), '\\', '/');
  return std::filesystem::path(s).lexically_normal().generic_string();
}
}  // namespace

// Both sides are normalised, so different spellings of a path match. The pointer refers into files
// and is valid until that vector changes; a blank path or an unknown one gives null.
const TurnChange* TurnChanges::Stat(std::string_view path) const {
  std::string want = SlashPath(path);
  if (want.empty()) return nullptr;
  for (const auto& f : files)
    if (SlashPath(f.path) == want) return &f;
  return nullptr;
}

// Null commands are dropped here so that handlers needn't check theirs. An empty batch becomes
// null and a single command is returned without a wrapper.
Cmd BatchCmds(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return std::move(cmds[0]);
  return platform::termui::Batch(std::move(cmds));
}

Cmd ApplyEvent(AdapterModel& m, AdapterHost& host, const EventEnvelope& env) {
  const auto& sid = env.session_id.String();
  // An event is refused just when both sides name a session and the names differ; before the model
  // has a session id, events are let through.
  if (!sid.empty() && !m.projection.session_id.String().empty() &&
      env.session_id != m.projection.session_id) {
    return nullptr;
  }
  // Sequence checks apply to durable events that carry a number. Transient ones, such as the
  // synthesised envelopes with seq 0, have no place in the sequence.
  if (env.durability == standard::kEventDurabilityDurable && env.seq != 0) {
    if (env.seq <= m.last_event_seq) return nullptr;
    // After 41, receiving 43 reports that 42 was expected and asks for a history reload. The event
    // isn't applied and the position stays at 41, so the gap can't be passed over. At position 0
    // whatever number comes first is accepted.
    if (m.last_event_seq != 0 && env.seq > m.last_event_seq + 1) {
      m.last_error = base::Errorf("durable event gap: expected {}, received {}",
                                  m.last_event_seq + 1, env.seq);
      m.history_reload_due = true;
      return nullptr;
    }
    // The position advances before the handler runs, so an event with an undecodable payload
    // counts as consumed and isn't reported as a gap.
    m.last_event_seq = env.seq;
    m.projection.last_durable_seq = env.seq;
  }
  std::vector<Cmd> end_cmds;
  Cmd cmd;
  if (auto kind = standard::EventKindOf(env)) {
    cmd = Dispatch(m, host, env, *kind, end_cmds);
  } else {
    cmd = DispatchExtra(m, host, env);
  }
  end_cmds.insert(end_cmds.begin(), std::move(cmd));
  return BatchCmds(std::move(end_cmds));
}

// Reduces a failure payload to one readable message. A JSON object supplies its error text and
// perhaps a hint; other payloads are used as plain text. Then a leading bracketed tag and one
// leading label are removed.
std::string FriendlyErrorText(std::string_view payload) {
  std::string text = internal::UnescapeHtml(base::ascii::TrimSpace(payload));
  if (text.empty()) return "Unknown error";
  std::string hint;
  // Parsing without exceptions gives a value that isn't an object when the payload is plain text,
  // and the text then stands as it is.
  auto j = Json::parse(text, nullptr, false);
  if (j.is_object()) {
    std::string err = StrField(j, "error");
    if (!err.empty()) text = internal::UnescapeHtml(base::ascii::TrimSpace(err));
    std::string rec = StrField(j, "recovery");
    if (rec == "retry" || rec == "refresh_retry") {
      hint = "retry this message";
    } else if (rec == "pause_user") {
      hint = "check the model platform's credentials or quota, then retry, or switch models";
    } else if (rec == "switch_model") {
      hint = "switch to another model, or sign in to the platform again";
    }
  }
  // Drops a leading tag, so "[request 7] too slow" becomes "too slow". Text without a closing "] "
  // is left whole.
  if (text.starts_with("[")) {
    size_t p = text.find("] ", 1);
    if (p != std::string::npos) text = text.substr(p + 2);
  }
  // Drops a one-word label before the first ": ". In "provider: quota exceeded" the colon is at 8
  // and the first space at 9, so the label goes. In "cannot reach host: timeout" a space at 6
  // comes before the colon at 17, so the sentence stays whole.
  size_t colon = text.find(": ");
  if (colon != std::string::npos && colon > 0 &&
      text.find_first_of(" \t/") >= colon) {
    text = text.substr(colon + 2);
  }
  // Added last, so the prefix trimming above can't cut into the hint.
  if (!hint.empty()) text += "\nHint: " + hint;
  return text;
}

// The limit is in bytes and doesn't include the notice. A cut in the middle of a character is
// moved back to its start: if a three-byte character begins at byte 4095, one byte of it would
// remain, so the preview ends at 4095.
std::string BoundedPreview(std::string_view text) {
  if (text.size() <= kPreviewLimit) return std::string(text);
  std::string_view cut = text.substr(0, kPreviewLimit);
  while (!cut.empty() && !base::ValidUtf8(cut)) cut.remove_suffix(1);
  return std::string(cut) + "\n… output truncated; open the artifact for full content";
}

void AppendLiveOutput(std::string& content, std::string_view text) {
  content += text;
  if (content.size() <= kLiveOutputLimit) return;
  // Keeps the tail, since the newest output matters while a tool runs. At 65537 bytes the cut is
  // 37, which removes the 36-byte marker of an earlier trim as well, so markers don't pile up. The
  // loop below then moves the cut forward past UTF-8 continuation bytes.
  size_t cut = content.size() - kLiveOutputKeep;
  while (cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) ++cut;
  content = std::string(kLiveOmitted) + content.substr(cut);
}

void SettleAllBlocks(TimelineModel& t) {
  SettleBlocks(t);
  RetireCompactionCard(t);
}

}  // namespace oru::ui::tui

namespace oru::ui::tui {

size_t ReleaseFinishedImageBytes(TimelineModel& t) {
  // Skips the scan while the timeline reports that no block can hold image bytes.
  if (!t.MayHoldImageBytes()) return 0;
  size_t released = 0;
  bool held = false;
  for (auto& b : t.blocks) {
    if (!b.tool_res) continue;
    // Read through the shared copy; only a result that holds bytes to let go is made its own.
    const auto& content = std::as_const(b.tool_res)->content;
    for (size_t i = 0; i < content.size(); ++i) {
      const auto& img = content[i].image;
      // Bytes are let go just for images that also have an artifact to refer to; an image without
      // one would be lost.
      if (!img || img->data.empty() || !img->artifact) continue;
      if (b.streaming || b.pending) {
        // A live block keeps its bytes for now, and noting that lets a later call look again once
        // the block has settled.
        held = true;
        continue;
      }
      // The size is read before the bytes are cleared, because img may refer to the very data that
      // the next statement empties.
      released += img->data.size();
      b.tool_res->content[i].image->data.clear();
    }
  }
  t.NoteImageBytes(held);
  return released;
}

}  // namespace oru::ui::tui
