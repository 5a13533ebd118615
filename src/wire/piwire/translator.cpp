/*
 * Turns session events into pi events, which go out through the out_ callback. Handle is the entry
 * point: it picks a handler by event kind, and the handlers share the run state in st_. A cycle
 * start creates the assistant builder, model deltas grow it, and the committed assistant node
 * settles its stop reason and usage and ends the message. Tool results gather beside it until
 * CloseTurn puts both into one turn_end, which happens at the next cycle start or at the end of
 * the run. EndRun then hands over the messages collected for the run and clears the state.
 * Handlers also accept events out of order, by holding them back or by emitting a missing start
 * themselves.
 */
#include "wire/piwire/translator.h"

#include <algorithm>

#include "base/json.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/receipts.h"

namespace oru::wire::piwire {
namespace {

// A cycle whose start never comes (a subscription that began inside it) keeps no more than
// this many of its deltas.
constexpr size_t kMaxEarlyDeltas = 4096;

using standard::EventKind;

struct RetryPayload {
  int64_t attempt = 0;
  int64_t max_attempts = 0;
  int64_t delay_ms = 0;
  std::string error;
};

// A missing key takes its default, but a key of the wrong type makes value() throw, and then the
// whole payload is rejected. So {"attempt": 2} decodes with a delay of 0, while {"attempt": "2"}
// gives nullopt and RetryStart reports nothing.
std::optional<RetryPayload> DecodeRetry(const standard::EventEnvelope& env) {
  auto j = env.payload.Parse();
  if (!j || !j->is_object()) return std::nullopt;
  RetryPayload p;
  try {
    p.attempt = j->value("attempt", int64_t{0});
    p.max_attempts = j->value("max_attempts", int64_t{0});
    p.delay_ms = j->value("delay_ms", int64_t{0});
    p.error = j->value("error", std::string());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return p;
}

// An unreadable payload, a missing title and a title that is not a string all give "". Handle
// still sends the session event in these cases, with an empty title.
std::string RenamedTitle(const standard::EventEnvelope& env) {
  auto j = env.payload.Parse();
  if (!j || !j->is_object()) return "";
  auto it = j->find("title");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Blocks go out as thinking, then text, then tool calls, and empty thinking or text takes no
// place. TextIndex and ToolIndex count positions by the same rule, so a change of order here must
// be made there too.
AgentMessage AssistantBuilder::ToPiMessage() const {
  std::vector<ContentBlock> blocks;
  if (!thinking.empty()) blocks.emplace_back(ThinkingContent{thinking});
  if (!text.empty()) blocks.emplace_back(TextContent{text});
  for (const auto& call : tool_calls) blocks.emplace_back(call);
  return AgentMessage{.content = std::move(blocks),
                      .usage = MapUsageOrZero(usage),
                      .role = std::string(kRoleAssistant),
                      .api = model.protocol_id.String(),
                      .provider = model.ref.provider_id.String(),
                      .model = model.ref.model_id.String(),
                      .stop_reason = MapStopReason(stop_reason),
                      .timestamp = started_at_ms};
}

// The coordinator is held by reference and must outlive the translator.
Translator::Translator(SessionCoordinator& sc, std::function<void(const Event&)> out,
                       TranslatorOptions options)
    : sc_(sc), out_(std::move(out)), options_(std::move(options)) {}

int64_t Translator::NowMs() const {
  return UnixMillis(options_.now ? options_.now() : standard::Time(base::Now()));
}

void Translator::Handle(const standard::EventEnvelope& env) {
  // Projection comes before the kind is looked up, so a durable event whose kind is not recognised
  // can still yield an entry, and the entry precedes the events derived from the same envelope.
  if (env.durability == standard::kEventDurabilityDurable) {
    if (auto entry = sc_.ProjectEntry(env)) out_(EntryAppendedEvent{std::move(*entry)});
  }
  auto kind = standard::EventKindOf(env);
  if (!kind) return;
  switch (*kind) {
    case EventKind::kTurnStarted: RunStart(); return;
    case EventKind::kTurnResumed:
      // A resume inside an open turn changes nothing. After RunPause the turn is closed, so the
      // resume opens a new run.
      if (!st_.turn_open) RunStart();
      return;
    case EventKind::kCycleStarted: PiTurnStart(env); return;
    case EventKind::kNodeCreated: HandleNodeCreated(env); return;
    case EventKind::kModelTextDelta:
    case EventKind::kReasoningDelta: ModelDelta(env); return;
    case EventKind::kToolOutputDelta: ToolOutput(env); return;
    case EventKind::kToolExecutionStarted: ToolStart(env); return;
    case EventKind::kToolResultCommitted: ToolResultCommitted(env); return;
    case EventKind::kSteeringQueued:
    case EventKind::kSteeringInjected:
    case EventKind::kSteeringCancelled: QueueUpdate(); return;
    case EventKind::kFollowupQueued:
      ++followups_;
      QueueUpdate();
      return;
    case EventKind::kFollowupConsumed:
    case EventKind::kFollowupCancelled:
      // A translator that began after a follow-up was queued sees its consumption without the
      // queueing. The floor keeps the count at max(0, 0 - 1) = 0; a count of -1 would cancel out
      // the next follow-up queued.
      followups_ = std::max<int64_t>(0, followups_ - 1);
      QueueUpdate();
      return;
    case EventKind::kProviderRetrying: RetryStart(env); return;
    // Approvals produce no pi event here. They go to the callback, provided the request has an id
    // and a callback is set.
    case EventKind::kApprovalRequested:
      if (auto request = DecodeEventPayload<standard::ApprovalRequest>(env);
          request && !request->id.Empty() && options_.on_approval) {
        options_.on_approval(*request);
      }
      return;
    case EventKind::kCompactionCreated: Compaction(env); return;
    case EventKind::kModelSwitched:
      if (auto model = DecodeEventPayload<standard::Model>(env);
          model && !model->ref.model_id.Empty()) {
        sc_.TrackModel(*model);
      }
      return;
    case EventKind::kSessionRenamed: out_(SessionInfoChangedEvent{RenamedTitle(env)}); return;
    case EventKind::kTurnCompleted:
    case EventKind::kTurnFailed:
    case EventKind::kTurnAborted: RunEnd(*kind); return;
    case EventKind::kTurnPaused: RunPause(); return;
    default: return;
  }
}

void Translator::RunStart() {
  // When the previous turn ended with a follow-up waiting, agent_start has already gone out for
  // this run, so the flag is used up instead.
  if (!st_.run_continues) out_(AgentStartEvent{});
  st_.run_continues = false;
  st_.turn_open = true;
  sc_.SetStreaming(true);
  // User messages committed while no turn was open were held back so that they appear inside the
  // run. The move comes last because both events still need the message.
  for (auto& message : st_.pending_user) {
    out_(MessageStartEvent{message});
    out_(MessageEndEvent{message});
    st_.run_msgs.push_back(std::move(message));
  }
  st_.pending_user.clear();
}

void Translator::PiTurnStart(const standard::EventEnvelope& env) {
  auto snapshot = DecodeEventPayload<standard::CycleSnapshot>(env);
  if (!snapshot) return;
  // RunStart also sets turn_open, so the first cycle of a run passes here as well. CloseTurn finds
  // no builder then and sends no turn_end.
  if (st_.turn_open) CloseTurn();
  st_.turn_open = true;
  st_.assistant = AssistantBuilder{.model = snapshot->model, .started_at_ms = NowMs()};
  // Must be set before the held deltas are replayed: ModelDelta compares against it and would put
  // them back on the waiting list.
  st_.cycle_id = env.cycle_id.String();
  out_(TurnStartEvent{});
  std::vector<standard::EventEnvelope> early;
  // The list is emptied first and then walked in arrival order. Deltas of this cycle are replayed
  // after turn_start, and those of other cycles go back to waiting in the same order.
  early.swap(st_.early);
  for (auto& delta : early) {
    if (delta.cycle_id == env.cycle_id) {
      ModelDelta(delta);
    } else {
      st_.early.push_back(std::move(delta));
    }
  }
}

// An envelope without a cycle id skips the wait and is applied to the current builder, if there is
// one.
void Translator::ModelDelta(const standard::EventEnvelope& env) {
  // Deltas are published as they stream and the cycle's start is stored first; the merged
  // stream may still hand the first deltas over before the start. They wait for it.
  if (!env.cycle_id.Empty() && env.cycle_id.String() != st_.cycle_id) {
    // Once the list is full, further deltas are dropped, so the ones kept are the earliest.
    if (st_.early.size() < kMaxEarlyDeltas) st_.early.push_back(env);
    return;
  }
  if (auto event = DecodeEventPayload<standard::ModelEvent>(env)) HandleModelEvent(*event);
}

void Translator::AddTurnToolResult(AgentMessage message, bool from_node) {
  if (!st_.turn_open) return;
  // The commit and the node of one call both reach here; the node's copy carries the usage
  // and replaces the commit's, so each result is listed once.
  auto same =
      std::find_if(st_.tool_results.begin(), st_.tool_results.end(),
                   [&](const AgentMessage& m) { return m.tool_call_id == message.tool_call_id; });
  // Either arrival order ends with the node's copy: a node arriving second overwrites the commit,
  // and a commit arriving second is ignored.
  if (same == st_.tool_results.end()) {
    st_.tool_results.push_back(std::move(message));
  } else if (from_node) {
    *same = std::move(message);
  }
}

// Handles committed messages by role. Tool results join the run and the turn without message
// events, user messages are announced or held, and an assistant node completes the message that
// the deltas began.
void Translator::HandleNodeCreated(const standard::EventEnvelope& env) {
  auto node = DecodeEventPayload<standard::Node>(env);
  if (!node || node->id.Empty() || !node->message) return;
  const auto& msg = *node->message;
  const int64_t created_ms = UnixMillis(node->created_at);
  const std::string& role = msg.role.String();
  if (role == standard::kRoleTool.String()) {
    if (HasBashMeta(msg)) return;
    // One node may hold several results. Each becomes its own message, with the node's usage and
    // creation time on each.
    for (const auto& block : msg.content) {
      if (!block.tool_result) continue;
      const auto& r = *block.tool_result;
      auto message = ToolResultPiMessage(r.tool_call_id, r.name, r.content, node->usage, r.is_error,
                                         created_ms);
      st_.run_msgs.push_back(message);
      AddTurnToolResult(std::move(message), true);
    }
    return;
  }
  if (role == standard::kRoleUser.String()) {
    if (HasBashMeta(msg)) return;
    auto message = UserPiMessageFromContents(msg.content, created_ms);
    // Outside an open turn the message waits for RunStart, which announces it after agent_start.
    if (st_.turn_open) {
      out_(MessageStartEvent{message});
      out_(MessageEndEvent{message});
      st_.run_msgs.push_back(std::move(message));
    } else {
      st_.pending_user.push_back(std::move(message));
    }
    return;
  }
  if (role != standard::kRoleAssistant.String()) return;
  // No cycle start was seen for this message, so the builder takes the coordinator's current model
  // and the node's creation time.
  if (!st_.assistant) {
    st_.assistant = AssistantBuilder{.model = sc_.CurrentModel(), .started_at_ms = created_ms};
  }
  auto& b = *st_.assistant;
  // Committed content fills the builder only if nothing was streamed. Appending it to streamed
  // text would give the text twice.
  if (b.thinking.empty() && b.text.empty() && b.tool_calls.empty()) {
    for (const auto& block : msg.content) {
      if (block.reasoning) b.thinking += block.reasoning->summary;
      if (block.text) b.text += block.text->text;
      if (block.tool_call) {
        b.tool_calls.push_back(ToolCall{block.tool_call->id, block.tool_call->name,
                                        ParseArgsJSON(block.tool_call->arguments.Bytes())});
      }
    }
  }
  // The committed arguments are final; a streamed call not yet ended may still lack its own.
  for (const auto& block : msg.content) {
    if (!block.tool_call) continue;
    auto call = st_.tool_calls.find(block.tool_call->id);
    if (call != st_.tool_calls.end() && !st_.ended_tool_calls.contains(call->first)) {
      call->second.arguments = ParseArgsJSON(block.tool_call->arguments.Bytes());
    }
  }
  b.stop_reason = node->stop_reason.String();
  b.usage = node->usage;
  // The model recorded with the message takes precedence over the one the builder started with.
  if (auto it = msg.provider_metadata.find("model"); it != msg.provider_metadata.end()) {
    auto model = base::DecodeJson<standard::Model>(it->second.Bytes());
    if (model && !model->ref.model_id.Empty()) b.model = std::move(*model);
  }
  // The open block must end before message_end. Usage is already set above, so this last update
  // carries the committed figures.
  if (!st_.open_kind.empty()) CloseStreamBlock();
  SyncBuilderCalls();
  AgentMessage message = b.ToPiMessage();
  // With no stream open, message_start goes out here with the full content, so that message_end
  // has its partner. The builder stays in place because CloseTurn needs it for turn_end.
  if (!st_.stream_open) out_(MessageStartEvent{message});
  st_.stream_open = false;
  st_.open_kind.clear();
  out_(MessageEndEvent{message});
  st_.run_msgs.push_back(std::move(message));
}

// A call is kept twice: the builder's list fixes its position, while the map entry receives later
// names and arguments. The map's version is copied over before a message is built, or the message
// would show the empty arguments the call began with.
void Translator::SyncBuilderCalls() {
  if (!st_.assistant) return;
  for (auto& call : st_.assistant->tool_calls) {
    if (auto it = st_.tool_calls.find(call.id); it != st_.tool_calls.end()) call = it->second;
  }
}

int64_t Translator::TextIndex() const {
  return st_.assistant && !st_.assistant->thinking.empty() ? 1 : 0;
}

// Gives the call's position among the content blocks. With thinking and text both present the base
// is 2, so the second call (i = 1) has index 3; with text alone the first call has index 1. An
// unknown id gets the place after the last call. The builder must exist.
int64_t Translator::ToolIndex(const std::string& id) const {
  const auto& b = *st_.assistant;
  int64_t base = (b.thinking.empty() ? 0 : 1) + (b.text.empty() ? 0 : 1);
  for (size_t i = 0; i < b.tool_calls.size(); ++i) {
    if (b.tool_calls[i].id == id) return base + static_cast<int64_t>(i);
  }
  return base + static_cast<int64_t>(b.tool_calls.size());
}

// Registers the call in both the builder and the map, with an empty object as arguments until the
// real ones are parsed. The returned reference points into the map and survives later insertions.
// The builder must exist.
ToolCall& Translator::CreateCall(const standard::ToolCallEvent& call) {
  ToolCall created{call.id, call.name, Object::object()};
  st_.assistant->tool_calls.push_back(created);
  return st_.tool_calls[call.id] = std::move(created);
}

// Reads the usage from the builder, so callers must make sure that there is one.
void Translator::EmitUpdate(StreamDelta delta) {
  out_(MessageUpdateEvent{.usage = MapUsageOrZero(st_.assistant->usage),
                          .assistant_message_event = std::move(delta)});
}

// The end delta carries the whole text or thinking gathered so far, not just the last piece. An
// open tool call gets no end delta here; that comes from its own end event or from ToolStart.
void Translator::CloseStreamBlock() {
  if (st_.assistant) {
    if (st_.open_kind == "text") {
      EmitUpdate(TextEndDelta{TextIndex(), st_.assistant->text});
    } else if (st_.open_kind == "thinking") {
      EmitUpdate(ThinkingEndDelta{0, st_.assistant->thinking});
    }
  }
  st_.open_kind.clear();
}

void Translator::HandleModelEvent(const standard::ModelEvent& event) {
  if (!st_.assistant) return;
  auto& b = *st_.assistant;
  // A model event after a retry means the provider is answering again, so the retry is reported as
  // successful before the new output.
  if (retry_pending_) {
    retry_pending_ = false;
    out_(AutoRetryEndEvent{.success = true, .attempt = retry_attempt_});
  }
  if (!st_.stream_open) {
    st_.stream_open = true;
    AgentMessage message = b.ToPiMessage();
    // Overrides the mapped stop reason, since the message has only begun.
    message.stop_reason = "pending";
    out_(MessageStartEvent{std::move(message)});
  }
  const auto& data = event.data;
  const std::string& type = event.type.String();
  if (type == standard::kModelEventUsage.String()) {
    // Usage replaces the earlier figure and is not added to it.
    if (data.usage) b.usage = data.usage;
  } else if (type == standard::kModelEventComplete.String()) {
    if (!data.stop_reason.Empty()) b.stop_reason = data.stop_reason.String();
    if (data.message && data.message->usage) b.usage = data.message->usage;
    CloseStreamBlock();
  } else if (type == standard::kModelEventTextDelta.String()) {
    // A change of block kind ends the old block before the new one starts. Text after thinking
    // gives the thinking end at index 0, then the text start at index 1.
    if (st_.open_kind != "text") {
      CloseStreamBlock();
      st_.open_kind = "text";
      EmitUpdate(TextStartDelta{TextIndex()});
    }
    b.text += data.text;
    EmitUpdate(TextDelta{TextIndex(), data.text});
  } else if (type == standard::kModelEventReasoningDelta.String()) {
    if (st_.open_kind != "thinking") {
      CloseStreamBlock();
      st_.open_kind = "thinking";
      EmitUpdate(ThinkingStartDelta{0});
    }
    b.thinking += data.text;
    EmitUpdate(ThinkingDelta{0, data.text});
  } else if (type == standard::kModelEventToolCallStart.String()) {
    CloseStreamBlock();
    st_.open_kind = "toolcall";
    if (data.tool_call) {
      const auto& tc = *data.tool_call;
      if (!st_.tool_calls.contains(tc.id)) CreateCall(tc);
      const auto& call = st_.tool_calls[tc.id];
      EmitUpdate(ToolcallStartDelta{ToolIndex(tc.id), call.id, call.name});
    }
  } else if (type == standard::kModelEventToolCallDelta.String()) {
    if (data.tool_call) {
      const auto& tc = *data.tool_call;
      // A delta may arrive without a start event. The call is then created and announced here, so
      // its start still precedes its first delta.
      if (!st_.tool_calls.contains(tc.id)) {
        CloseStreamBlock();
        st_.open_kind = "toolcall";
        const auto& call = CreateCall(tc);
        EmitUpdate(ToolcallStartDelta{ToolIndex(tc.id), call.id, call.name});
      }
      auto& call = st_.tool_calls[tc.id];
      if (!tc.name.empty() && call.name.empty()) call.name = tc.name;
      // Fragments are gathered as raw text, since a single one need not be valid JSON. Pieces such
      // as {"a": and 1} can be parsed only once joined, at the call's end or in ToolStart.
      st_.pending_tool_args[tc.id] += tc.arguments;
      EmitUpdate(ToolcallDelta{ToolIndex(tc.id), tc.arguments});
    }
  } else if (type == standard::kModelEventToolCallEnd.String()) {
    if (data.tool_call) {
      const auto& tc = *data.tool_call;
      if (!st_.tool_calls.contains(tc.id)) CreateCall(tc);
      auto& call = st_.tool_calls[tc.id];
      if (!tc.name.empty()) call.name = tc.name;
      // Arguments sent with the end event win over the gathered fragments, which serve when the
      // end brings none.
      call.arguments =
          ParseArgsJSON(tc.arguments.empty() ? st_.pending_tool_args[tc.id] : tc.arguments);
      // From here on, the node's arguments and ToolStart leave this call alone, and ToolStart
      // sends no second end delta.
      st_.ended_tool_calls[tc.id] = true;
      st_.pending_tool_args.erase(tc.id);
      EmitUpdate(ToolcallEndDelta{ToolIndex(tc.id), call});
    }
    st_.open_kind.clear();
  }
}

void Translator::CloseTurn() {
  // Without a builder there is no message to report, so the gathered results are dropped and no
  // turn_end is sent. The builder itself is left for the caller to replace or clear.
  if (st_.assistant) {
    SyncBuilderCalls();
    AgentMessage message = st_.assistant->ToPiMessage();
    std::vector<AgentMessage> results = std::move(st_.tool_results);
    st_.tool_results.clear();
    out_(TurnEndEvent{std::move(message), std::move(results)});
  } else {
    st_.tool_results.clear();
  }
  st_.turn_open = false;
  st_.stream_open = false;
  st_.open_kind.clear();
}

// Leaves turn_open, the retry fields and the follow-up count untouched. Callers set turn_open
// themselves, and queued follow-ups can outlast a run.
void Translator::Reset() {
  st_.assistant.reset();
  st_.cycle_id.clear();
  st_.early.clear();
  st_.stream_open = false;
  st_.open_kind.clear();
  st_.tool_calls.clear();
  st_.started_tools.clear();
  st_.pending_tool_args.clear();
  st_.ended_tool_calls.clear();
  st_.tool_outputs.clear();
  st_.tool_results.clear();
  st_.run_msgs.clear();
  st_.pending_user.clear();
  st_.run_continues = false;
}

void Translator::EndRun() {
  // A client may prompt again as soon as it reads agent_end: the session must not look busy
  // by then.
  sc_.SetStreaming(false);
  // Taken out before Reset, which would clear them.
  std::vector<AgentMessage> messages = std::move(st_.run_msgs);
  st_.turn_open = false;
  Reset();
  out_(AgentEndEvent{std::move(messages), false});
  out_(AgentSettledEvent{});
  if (options_.settled) options_.settled();
}

void Translator::RunEnd(EventKind kind) {
  if (st_.turn_open) {
    // The turn_end of an aborted run shows the cancellation, whatever stop reason the model had
    // given.
    if (kind == EventKind::kTurnAborted && st_.assistant) {
      st_.assistant->stop_reason = standard::kStopReasonCancelled.String();
    }
    CloseTurn();
  }
  // No model event came after the last retry began, so its outcome is that of the turn.
  if (retry_pending_) {
    retry_pending_ = false;
    out_(AutoRetryEndEvent{kind == EventKind::kTurnCompleted, retry_attempt_, retry_error_});
  }
  // Only a completed turn can carry the run on. Either source is enough: the count covers a
  // follow-up the runtime has already taken, and the projection covers one queued before this
  // translator began. The run's messages and the streaming flag are kept, so the eventual
  // agent_end covers the follow-up as well.
  if (kind == EventKind::kTurnCompleted &&
      (followups_ > 0 || !sc_.RuntimeProjection().pending_followups.empty())) {
    st_.turn_open = false;
    st_.run_continues = true;
    // Its pi turn has ended: the next cycle must not end it a second time.
    st_.assistant.reset();
    return;
  }
  EndRun();
}

// Pausing an open turn ends the run in full, with agent_end and the settled report. If no turn is
// open, the state is cleared without any event.
void Translator::RunPause() {
  if (st_.turn_open) {
    CloseTurn();
    EndRun();
    return;
  }
  st_.turn_open = false;
  Reset();
  sc_.SetStreaming(false);
}

Object Translator::ArgsOf(const std::string& id) const {
  auto it = st_.tool_calls.find(id);
  return it == st_.tool_calls.end() ? Object::object() : it->second.arguments;
}

void Translator::ToolStart(const standard::EventEnvelope& env) {
  auto receipt = DecodeEventPayload<standard::ToolExecutionReceipt>(env);
  if (!receipt) return;
  const std::string& id = receipt->call_id;
  // A tool can start without its turn having been seen. Marking the turn open lets
  // AddTurnToolResult keep the result and makes RunEnd close the turn.
  st_.turn_open = true;
  st_.started_tools[id] = true;
  // The call was streamed but its end event has not come. Its gathered arguments are parsed now
  // and the end delta is sent first, so the execution start below shows them.
  if (auto it = st_.tool_calls.find(id);
      it != st_.tool_calls.end() && !st_.ended_tool_calls.contains(id)) {
    auto pending = st_.pending_tool_args.find(id);
    if (pending != st_.pending_tool_args.end()) {
      if (!pending->second.empty()) it->second.arguments = ParseArgsJSON(pending->second);
      st_.pending_tool_args.erase(pending);
    }
    st_.ended_tool_calls[id] = true;
    if (st_.assistant) EmitUpdate(ToolcallEndDelta{ToolIndex(id), it->second});
  }
  out_(ToolExecutionStartEvent{id, receipt->tool_name, ArgsOf(id)});
}

// This kind carries two payload shapes: output of a running tool, or a model event about a tool
// call. A decoded delta with neither call id nor text counts as the second, which goes straight to
// HandleModelEvent without ModelDelta's wait for the cycle.
void Translator::ToolOutput(const standard::EventEnvelope& env) {
  auto delta = DecodeEventPayload<standard::ToolOutputDelta>(env);
  if (delta && (!delta->call_id.empty() || !delta->text.empty())) {
    const std::string& id = delta->call_id;
    // Updates carry the output so far, not the new piece: chunks "ab" and "cd" are sent as "ab"
    // and then "abcd".
    st_.tool_outputs[id] += delta->text;
    if (!st_.started_tools.contains(id)) {
      out_(ToolExecutionStartEvent{id, delta->name, ArgsOf(id)});
      st_.started_tools[id] = true;
    }
    auto call = st_.tool_calls.find(id);
    ToolResult partial{.content = {TextContent{st_.tool_outputs[id]}},
                       .details = ToolPartialDetails{}};
    out_(ToolExecutionUpdateEvent{id, call == st_.tool_calls.end() ? "" : call->second.name,
                                  ArgsOf(id), std::move(partial)});
    return;
  }
  if (auto event = DecodeEventPayload<standard::ModelEvent>(env); event && event->data.tool_call) {
    HandleModelEvent(*event);
  }
}

void Translator::ToolResultCommitted(const standard::EventEnvelope& env) {
  auto result = DecodeEventPayload<standard::ToolResult>(env);
  if (!result) return;
  // A result marked as nested in another call is left out, with neither execution events nor a
  // place in the turn.
  if (auto nested = result->metadata.find("nested_of");
      nested != result->metadata.end() && !nested->second.empty()) {
    return;
  }
  const std::string& id = result->call_id;
  // Some tools commit a result with no start or output seen before. The start is supplied here so
  // that the end has its partner.
  if (!st_.started_tools.contains(id)) {
    out_(ToolExecutionStartEvent{id, result->name, ArgsOf(id)});
    st_.started_tools[id] = true;
  }
  // No usage is given, because the node's copy brings it.
  AddTurnToolResult(ToolResultPiMessage(id, result->name, result->content, std::nullopt,
                                        result->is_error, UnixMillis(env.timestamp)),
                    false);
  out_(ToolExecutionEndEvent{id, result->name, ToolEndResult(*result), result->is_error});
}

// Sends both queues in full, as the coordinator holds them now, which may differ from their state
// when the event was made.
void Translator::QueueUpdate() {
  auto projection = sc_.RuntimeProjection();
  QueueUpdateEvent e;
  for (const auto& c : projection.pending_steering) e.steering.push_back(ExtractCommandInput(c));
  for (const auto& c : projection.pending_followups) e.follow_up.push_back(ExtractCommandInput(c));
  out_(std::move(e));
}

void Translator::Compaction(const standard::EventEnvelope& env) {
  auto compaction = DecodeEventPayload<standard::Compaction>(env);
  if (!compaction) return;
  std::string reason = compaction->reason;
  // The event's own reason comes first, then the coordinator's, then "manual". For a manual
  // compaction only the end event is sent here.
  if (reason.empty()) reason = sc_.CompactionReason();
  if (reason.empty()) reason = "manual";
  if (reason != "manual") out_(CompactionStartEvent{reason});
  CompactionResult result{.summary = compaction->summary,
                          .first_kept_entry_id = compaction->from.String(),
                          .tokens_before = compaction->token_before,
                          .estimated_tokens_after = compaction->token_after,
                          .usage = MapUsage(compaction->usage)};
  // Cleared before the end event, so the session no longer counts as compacting when a client
  // reads it.
  sc_.SetCompacting(false);
  out_(CompactionEndEvent{.reason = reason, .result = std::move(result)});
  if (options_.on_compaction) options_.on_compaction();
}

void Translator::RetryStart(const standard::EventEnvelope& env) {
  auto retry = DecodeRetry(env);
  if (!retry) return;
  // Stays set until the next model event or the end of the run. Retries in a row each send a
  // start, but share one end that bears the last attempt's number.
  retry_pending_ = true;
  retry_attempt_ = retry->attempt;
  retry_max_ = retry->max_attempts;
  retry_error_ = retry->error;
  out_(AutoRetryStartEvent{retry->attempt, retry->max_attempts, retry->delay_ms, retry->error});
}

// Falls back to the raw payload when there is no usable input: {"input":"go"} gives go, while
// {"input":""} gives the JSON text itself. An empty payload gives "".
std::string ExtractCommandInput(const standard::CommandEnvelope& command) {
  if (command.payload.Empty()) return "";
  if (auto j = command.payload.Parse(); j && j->is_object()) {
    auto it = j->find("input");
    if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return command.payload.Bytes();
}

ToolResult ToolEndResult(const standard::ToolResult& result) {
  ToolResult r{.content = MapPiContent(result.content)};
  for (const auto& [key, value] : result.metadata) r.metadata.emplace_back(key, value);
  if (result.process_transition) {
    r.process_transition = ProcessTransition{result.process_transition->process_id,
                                             result.process_transition->before.String(),
                                             result.process_transition->after.String()};
  }
  return r;
}

}  // namespace oru::wire::piwire
