/*
 * Feeds hand-built runtime events into a Translator and checks the pi events that come out. Small
 * builders wrap a typed payload in an EventEnvelope, Harness hands a script of them to the
 * translator and collects the output, and Summary shrinks each event to one word so that a whole
 * run can be compared as one string. FakeCoordinator stands in for the session: the translator
 * sets its flags and reads its projection, and tests prepare or inspect both. A harness keeps its
 * events and its translator state from one Run to the next, which the follow-up tests rely on.
 */
#include "wire/piwire/translator.h"

#include <gtest/gtest.h>

#include "foundation/standard/compaction.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/receipts.h"

namespace oru::wire::piwire {
namespace {

using standard::EventKind;

// Keeps the session's side in plain public fields, so a test sets what the translator will read
// and later checks what it wrote. The entry projection is not faked: it goes through
// EntryFromOruEvent, so the entry_appended words in the expected strings depend on that function
// too.
class FakeCoordinator : public SessionCoordinator {
 public:
  std::string CompactionReason() override { return reason; }
  standard::Model CurrentModel() override { return model; }
  std::optional<SessionEntry> ProjectEntry(const standard::EventEnvelope& env) override {
    return EntryFromOruEvent(env);
  }
  standard::RuntimeProjection RuntimeProjection() override { return projection; }
  void SetCompacting(bool v) override { compacting = v; }
  void SetStreaming(bool v) override { streaming = v; }
  void TrackModel(const standard::Model& m) override { model = m; }

  std::string reason;
  standard::Model model;
  standard::RuntimeProjection projection;
  // Starts as true so that the check for false in QueueCompactionAndPause can pass only after a
  // real SetCompacting(false) call.
  bool compacting = true;
  bool streaming = false;
};

// Converts the payload through nlohmann::json, so T needs a to_json. The envelope time of 2000 ms
// differs from the 1000 ms of nodes and the 42 ms of the harness clock, which lets an expected
// timestamp show which source it came from.
template <typename T>
standard::EventEnvelope Env(EventKind kind, const T& payload, bool durable = false) {
  standard::EventEnvelope env;
  env.id = standard::EventID("ev");
  env.type = standard::ToEventType(kind);
  env.durability =
      durable ? standard::kEventDurabilityDurable : standard::kEventDurabilityTransient;
  env.timestamp = standard::Time(std::chrono::milliseconds(2000));
  env.payload = base::RawJson::FromJson(nlohmann::json(payload));
  return env;
}
// For kinds whose arrival alone matters: id, durability, timestamp and payload keep their
// defaults.
standard::EventEnvelope Env(EventKind kind) {
  standard::EventEnvelope env;
  env.type = standard::ToEventType(kind);
  return env;
}

// The provider, model and protocol set here come back as "provider", "model" and "api" in the
// encoded message of StreamedMessageAndTurnEnd; change them together.
standard::EventEnvelope Cycle() {
  standard::CycleSnapshot snap;
  snap.model.ref = {standard::ProviderID("prov"), standard::ModelID("mod")};
  snap.model.protocol_id = standard::ProtocolID("anthropic-messages");
  return Env(EventKind::kCycleStarted, snap);
}
standard::EventEnvelope Model(const standard::ModelEventType& type, std::string text = "",
                              std::optional<standard::ToolCallEvent> call = std::nullopt) {
  standard::ModelEvent e{.type = type, .data = {.text = std::move(text), .tool_call = call}};
  // Tool call pieces travel under kModelTextDelta as well, so the envelope kind does not tell text
  // from calls; the type inside the ModelEvent does.
  return Env(type == standard::kModelEventReasoningDelta ? EventKind::kReasoningDelta
                                                         : EventKind::kModelTextDelta,
             e);
}
standard::EventEnvelope Reasoning(std::string t) {
  return Model(standard::kModelEventReasoningDelta, std::move(t));
}
standard::EventEnvelope Text(std::string t) {
  return Model(standard::kModelEventTextDelta, std::move(t));
}
standard::EventEnvelope CallStart(std::string id) {
  return Model(standard::kModelEventToolCallStart, "", standard::ToolCallEvent{id, "Read", ""});
}
standard::EventEnvelope CallDelta(std::string id, std::string args) {
  return Model(standard::kModelEventToolCallDelta, "",
               standard::ToolCallEvent{id, "Read", std::move(args)});
}
// The arguments default to empty, so a finished call has to get them from earlier deltas. In
// StreamedMessageAndTurnEnd two deltas, {"path": and "a"}, join to {"path":"a"} although the end
// carries nothing.
standard::EventEnvelope CallEnd(std::string id, std::string args = "") {
  return Model(standard::kModelEventToolCallEnd, "",
               standard::ToolCallEvent{id, "Read", std::move(args)});
}
// A node is sent as durable and created at 1000 ms. The default stop reason "end_turn" shows up as
// "stop" in the pi message, as the case "assistant node without stream" expects.
standard::EventEnvelope NodeOf(std::string id, const standard::Role& role,
                               std::vector<standard::Content> content,
                               std::string stop = "end_turn") {
  standard::Node node;
  node.id = standard::NodeID(id);
  node.message = standard::Message{.role = role, .content = std::move(content)};
  node.stop_reason = standard::StopReason(stop);
  node.created_at = standard::Time(std::chrono::milliseconds(1000));
  return Env(EventKind::kNodeCreated, node, true);
}
standard::EventEnvelope ToolNode(std::string call_id) {
  // The id is built from the call id, so the nodes of two calls in one script stay distinct.
  auto env = NodeOf("t-" + call_id, standard::kRoleTool,
                    {standard::NewToolResultContent(
                        call_id, "Read", {standard::NewTextContent("r")}, false, {}, 0)});
  return env;
}
// The receipt is given no arguments. Whatever a test finds in the args of tool_execution_start
// must therefore come from the call seen earlier.
standard::EventEnvelope Started(std::string call_id) {
  return Env(EventKind::kToolExecutionStarted,
             standard::ToolExecutionReceipt{.call_id = call_id, .tool_name = "Read"});
}
standard::EventEnvelope Committed(std::string call_id, std::string nested_of = "") {
  standard::ToolResult r{
      .call_id = call_id, .name = "Read", .content = {standard::NewTextContent("r")}};
  // The key is added only for a nested call, since its presence is what sets such a result apart.
  // The script with c9 nested in exec-1 and a plain c1 expects one start and one end, not two
  // pairs.
  if (!nested_of.empty()) r.metadata["nested_of"] = nested_of;
  return Env(EventKind::kToolResultCommitted, r);
}
standard::EventEnvelope Retry(int attempt) {
  return Env(
      EventKind::kProviderRetrying,
      nlohmann::json{
          {"attempt", attempt}, {"max_attempts", 3}, {"delay_ms", 500}, {"error", "overloaded"}});
}

// One word per pi event: its type, and for stream deltas the delta's type and index.
std::string Summary(const Event& e) {
  if (const auto* u = std::get_if<MessageUpdateEvent>(&e)) {
    // Goes through the real to_json, so the words are the wire names. Reading contentIndex works
    // for any delta because each alternative of StreamDelta writes that key.
    Object j;
    to_json(j, u->assistant_message_event);
    return j["type"].get<std::string>() + ":" + std::to_string(j["contentIndex"].get<int>());
  }
  if (const auto* s = std::get_if<MessageStartEvent>(&e)) {
    // Role and stop reason show where a message came from: "pending" is one opened by the stream,
    // "stop" one taken from a finished node, and a user message has nothing after the comma.
    return "message_start(" + s->message.role + "," + s->message.stop_reason + ")";
  }
  return std::string(EventType(e));
}

// Owns a translator together with the coordinator and event list it works on. The callbacks
// capture this, so a harness must stay where it was built and not be copied or moved. The
// coordinator is declared before the translator because members are initialised in that order and
// the translator's constructor is given it.
struct Harness {
  FakeCoordinator sc;
  std::vector<Event> events;
  int settled = 0;
  bool streaming_at_end = true;  // what the session said when agent_end went out
  Translator translator{
      sc,
      [this](const Event& e) {
        // Samples the flag while the event is being delivered. Reading it after the run could not
        // tell whether streaming was switched off before or after agent_end.
        if (std::holds_alternative<AgentEndEvent>(e)) streaming_at_end = sc.streaming;
        events.push_back(e);
      },
      TranslatorOptions{.now = [] { return standard::Time(std::chrono::milliseconds(42)); },
                        .settled = [this] { ++settled; }}};

  // Handles the script in order, then sums up the events held so far, including those of earlier
  // Run calls. A test that wants just the second script's words has to clear events first, as
  // FollowUpKeepsTheRunOpen does.
  std::string Run(const std::vector<standard::EventEnvelope>& script) {
    for (const auto& env : script) translator.Handle(env);
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : " ") + Summary(e);
    return out;
  }
  // Searches from the newest event backwards. The reference points into events, so it goes stale
  // with the next Run or clear; with no match it throws, which fails the test instead of returning
  // something made up.
  template <typename T>
  const T& Last() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (const auto* v = std::get_if<T>(&*it)) return *v;
    }
    throw std::runtime_error("no such event");
  }
};

// The runtime's merged stream may hand over a cycle's first deltas before the cycle's start:
// they belong to that cycle's message, not to nothing or to the message before.
TEST(TranslatorTest, DeltasAheadOfTheirCycleStartWaitForIt) {
  // Stamps a cycle id on an envelope, which the builders leave unset. Matching ids are what tie an
  // early delta to the start that comes after it.
  auto in = [](standard::EventEnvelope env, const char* cycle) {
    env.cycle_id = standard::CycleID(cycle);
    return env;
  };
  Harness h;
  // "He" reaches the translator before the start of c1, yet its text_delta is expected after
  // message_start. "Bye" comes before the start of c2 and must show up behind the turn_end and
  // turn_start which that start brings, not in the message of c1.
  EXPECT_EQ(h.Run({Env(EventKind::kTurnStarted), in(Text("He"), "c1"), in(Cycle(), "c1"),
                   in(Text("llo"), "c1"),
                   NodeOf("a1", standard::kRoleAssistant, {standard::NewTextContent("Hello")}),
                   in(Text("Bye"), "c2"), in(Cycle(), "c2")}),
            "agent_start turn_start message_start(assistant,pending) text_start:0 text_delta:0 "
            "text_delta:0 entry_appended text_end:0 message_end turn_end turn_start "
            "message_start(assistant,pending) text_start:0 text_delta:0");
  // The new message holds its own text alone; "Hello" from the first cycle must not leak into it.
  EXPECT_EQ(h.translator.State().assistant->text, "Bye");
}

// Most scripts pin down how blocks open and close. A block ends when one of another kind begins,
// and the index counts blocks: reasoning takes 0, the text after it 1 and a following call 2. An
// open text block is ended by the assistant node, after that node's entry_appended.
TEST(TranslatorTest, EventScripts) {
  auto assistant = [](std::vector<standard::Content> c) {
    return NodeOf("a1", standard::kRoleAssistant, std::move(c));
  };
  // One script and the exact words it must produce, in order. An empty want means the script must
  // produce no event at all.
  struct Case {
    const char* name;
    std::vector<standard::EventEnvelope> script;
    const char* want;
  } cases[] = {
      {"reasoning then text",
       {Env(EventKind::kTurnStarted), Cycle(), Reasoning("a"), Reasoning("b"), Text("c"), Text("d"),
        assistant({})},
       "agent_start turn_start message_start(assistant,pending) thinking_start:0 thinking_delta:0 "
       "thinking_delta:0 thinking_end:0 text_start:1 text_delta:1 text_delta:1 entry_appended "
       "text_end:1 message_end"},
      {"text then two tool calls",
       {Env(EventKind::kTurnStarted), Cycle(), Text("c"), CallStart("c1"), CallDelta("c1", "{}"),
        CallEnd("c1"), CallStart("c2"), CallEnd("c2")},
       "agent_start turn_start message_start(assistant,pending) text_start:0 text_delta:0 "
       "text_end:0 toolcall_start:1 toolcall_delta:1 toolcall_end:1 toolcall_start:2 "
       "toolcall_end:2"},
      {"reasoning moves the call index",
       {Env(EventKind::kTurnStarted), Cycle(), Reasoning("r"), Text("t"), CallStart("c1")},
       "agent_start turn_start message_start(assistant,pending) thinking_start:0 thinking_delta:0 "
       "thinking_end:0 text_start:1 text_delta:1 text_end:1 toolcall_start:2"},
      {"end of an unknown call",
       {Env(EventKind::kTurnStarted), Cycle(), CallEnd("zz", "not json")},
       "agent_start turn_start message_start(assistant,pending) toolcall_end:0"},
      {"assistant node without stream",
       {Env(EventKind::kTurnStarted), Cycle(), assistant({standard::NewTextContent("x")})},
       "agent_start turn_start entry_appended message_start(assistant,stop) message_end"},
      {"user message while idle",
       {NodeOf("u1", standard::kRoleUser, {standard::NewTextContent("hi")}),
        Env(EventKind::kTurnStarted)},
       "entry_appended agent_start message_start(user,) message_end"},
      {"model events without a builder are dropped", {Text("x"), Env(EventKind::kTurnPaused)}, ""},
      {"retry then stream",
       {Env(EventKind::kTurnStarted), Cycle(), Retry(1), Text("x")},
       "agent_start turn_start auto_retry_start auto_retry_end message_start(assistant,pending) "
       "text_start:0 text_delta:0"},
      {"retry then failure",
       {Env(EventKind::kTurnStarted), Cycle(), Retry(2), Env(EventKind::kTurnFailed)},
       "agent_start turn_start auto_retry_start turn_end auto_retry_end agent_end agent_settled"},
      {"nested result and unannounced result",
       {Env(EventKind::kTurnStarted), Committed("c9", "exec-1"), Committed("c1")},
       "agent_start tool_execution_start tool_execution_end"},
      {"tool output before start",
       {Env(EventKind::kTurnStarted),
        Env(EventKind::kToolOutputDelta,
            standard::ToolOutputDelta{.call_id = "c1", .name = "Bash", .text = "a"}),
        Env(EventKind::kToolOutputDelta,
            standard::ToolOutputDelta{.call_id = "c1", .name = "Bash", .text = "b"})},
       "agent_start tool_execution_start tool_execution_update tool_execution_update"},
      {"started closes the streamed call",
       {Env(EventKind::kTurnStarted), Cycle(), CallStart("c1"), CallDelta("c1", R"({"p":1})"),
        Started("c1")},
       "agent_start turn_start message_start(assistant,pending) toolcall_start:0 toolcall_delta:0 "
       "toolcall_end:0 tool_execution_start"},
      {"aborted run",
       {Env(EventKind::kTurnStarted), Cycle(), Env(EventKind::kTurnAborted)},
       "agent_start turn_start turn_end agent_end agent_settled"},
      {"rename",
       {Env(EventKind::kSessionRenamed, nlohmann::json{{"title", "T"}})},
       "session_info_changed"},
  };
  for (auto& c : cases) {
    // The cases share one assertion, so without the trace a failure would not say which script
    // broke.
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps open messages, retries and collected events from reaching
    // the next script.
    Harness h;
    EXPECT_EQ(h.Run(c.script), c.want);
  }
}

// The run is aborted with no assistant node, so the message in turn_end can only be put together
// from the streamed pieces. Its timestamp is 42, from the injected clock, because no node supplies
// one.
TEST(TranslatorTest, StreamedMessageAndTurnEnd) {
  Harness h;
  h.Run({Env(EventKind::kTurnStarted), Cycle(), Reasoning("r"), Text("hello"), CallStart("c1"),
         CallDelta("c1", R"({"path":)"), CallDelta("c1", R"("a"})"), CallEnd("c1"),
         Env(EventKind::kTurnAborted)});
  auto end = h.Last<TurnEndEvent>();
  // Compares the exact encoded text, so a changed key order or a zero written as 0.0 fails here
  // too.
  auto text = Encode(Event{end});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"type":"turn_end","message":{"role":"assistant","content":[{"type":"thinking","thinking":"r"},)"
      R"({"type":"text","text":"hello"},{"type":"toolCall","id":"c1","name":"Read","arguments":{"path":"a"}}],)"
      R"("api":"anthropic-messages","provider":"prov","model":"mod","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,)"
      R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}},"stopReason":"aborted","timestamp":42},"toolResults":[]})");
  EXPECT_EQ(h.settled, 1);
  EXPECT_FALSE(h.sc.streaming);
  // The session must already report that it is idle while agent_end goes out, since a listener may
  // act on that event at once.
  EXPECT_FALSE(h.streaming_at_end);
}

// The committed node may arrive before the call's end in the stream: the message it closes
// carries the committed arguments, not the empty ones of a call still streaming.
TEST(TranslatorTest, CommittedCallArgumentsReachTheMessage) {
  Harness h;
  // When the node arrives, the stream has delivered just {"path": for c1, which does not parse.
  // The rest of the arguments follows after the message has been closed and must not disturb it.
  h.Run({Env(EventKind::kTurnStarted), Cycle(), CallStart("c1"), CallDelta("c1", R"({"path":)"),
         NodeOf("a1", standard::kRoleAssistant,
                {standard::NewToolCallContent(
                    "c1", "Read", base::RawJson::Unchecked(R"({"path":"a"})"), 0)},
                "tool_use"),
         CallDelta("c1", R"("a"})"), Started("c1"), Env(EventKind::kTurnCompleted)});
  // Expects the call as the first block; another layout makes std::get or at throw and the test
  // fail.
  auto args = [](const AgentMessage& m) {
    const auto& blocks = std::get<std::vector<ContentBlock>>(m.content);
    return std::get<ToolCall>(blocks.at(0)).arguments;
  };
  // nlohmann reads a list of pairs that begin with a string as an object, so this is {"path":"a"}.
  const Object want = {{"path", "a"}};
  EXPECT_EQ(args(*h.Last<MessageEndEvent>().message), want);
  EXPECT_EQ(h.Last<ToolExecutionStartEvent>().args, want);
  EXPECT_EQ(args(h.Last<AgentEndEvent>().messages.at(0)), want);
}

TEST(TranslatorTest, EachToolResultListedOnce) {
  Harness h;
  // c1 arrives twice, as a commit and as a node, and c2 as a node only. No turn event follows: the
  // second Cycle is what closes the pi turn and brings out turn_end.
  h.Run({Env(EventKind::kTurnStarted), Cycle(), CallStart("c1"), CallEnd("c1"), CallStart("c2"),
         CallEnd("c2"), Started("c1"), Committed("c1"), ToolNode("c1"), ToolNode("c2"), Cycle()});
  const auto& end = h.Last<TurnEndEvent>();
  ASSERT_EQ(end.tool_results.size(), 2u);
  EXPECT_EQ(end.tool_results[0].tool_call_id, "c1");
  EXPECT_EQ(end.tool_results[0].timestamp, 1000);  // the node's copy replaced the commit's
  EXPECT_EQ(end.tool_results[1].tool_call_id, "c2");
}

TEST(TranslatorTest, FollowUpKeepsTheRunOpen) {
  Harness h;
  standard::CommandEnvelope follow;
  follow.payload = base::RawJson::Unchecked(R"({"input":"next"})");
  // A follow-up waiting in the projection is the reason for the run to stay open: the first
  // kTurnCompleted gives turn_end, but no agent_end and no settled call.
  h.sc.projection.pending_followups = {follow};
  h.Run({Env(EventKind::kTurnStarted), Cycle(), Text("one"),
         NodeOf("a1", standard::kRoleAssistant, {}), Env(EventKind::kTurnCompleted)});
  EXPECT_EQ(h.settled, 0);
  EXPECT_EQ(Summary(h.events.back()), "turn_end");
  // Both are cleared before the second script: the queue so that its end can settle the run, the
  // events so that the expected string covers that script alone.
  h.sc.projection.pending_followups.clear();
  h.events.clear();
  // The follow-up's run is the same pi run: no second agent_start, and the first pi turn is
  // not ended again by the next cycle.
  EXPECT_EQ(h.Run({Env(EventKind::kFollowupConsumed), Env(EventKind::kTurnStarted), Cycle(),
                   Text("two"), NodeOf("a2", standard::kRoleAssistant, {}),
                   Env(EventKind::kTurnCompleted)}),
            "queue_update turn_start message_start(assistant,pending) text_start:0 text_delta:0 "
            "entry_appended text_end:0 message_end turn_end agent_end agent_settled");
  EXPECT_EQ(h.settled, 1);
  // Holds the answers "one" and "two". Clearing h.events did not lose the first, because the
  // translator gathers the run's messages itself.
  EXPECT_EQ(h.Last<AgentEndEvent>().messages.size(), 2u);
  EXPECT_TRUE(h.Last<QueueUpdateEvent>().follow_up.empty());
}

// The projection is read when the run's end is handled, and by then the runtime may already
// have taken the follow-up out of its queue: the stream's own queue events still hold it.
TEST(TranslatorTest, FollowUpStillInTheStreamKeepsTheRunOpen) {
  Harness h;
  // The projection is left empty here, so only the events can keep the run open. The steering
  // message is queued and injected, which evens out; the follow-up is queued but not yet consumed
  // when kTurnCompleted arrives.
  h.Run({Env(EventKind::kTurnStarted), Env(EventKind::kSteeringQueued), Cycle(), Text("one"),
         NodeOf("a1", standard::kRoleAssistant, {}), Env(EventKind::kFollowupQueued),
         Env(EventKind::kSteeringInjected), Env(EventKind::kTurnCompleted)});
  EXPECT_EQ(h.settled, 0);
  // Here the follow-up is consumed after the turn has started, while FollowUpKeepsTheRunOpen has
  // it before. Both orders must end in a single settled call.
  h.Run({NodeOf("u2", standard::kRoleUser, {standard::NewTextContent("next")}),
         Env(EventKind::kTurnStarted), Env(EventKind::kFollowupConsumed), Cycle(), Text("two"),
         NodeOf("a2", standard::kRoleAssistant, {}), Env(EventKind::kTurnCompleted)});
  EXPECT_EQ(h.settled, 1);
  // The two answers and the user message "next" between them, all in one run.
  EXPECT_EQ(h.Last<AgentEndEvent>().messages.size(), 3u);
}

TEST(TranslatorTest, QueueCompactionAndPause) {
  Harness h;
  standard::CommandEnvelope steer, raw;
  steer.payload = base::RawJson::Unchecked(R"({"input":"go left"})");
  // Has no "input" key, so the queue update is expected to show the whole payload text for it in
  // place of a message.
  raw.payload = base::RawJson::Unchecked(R"({"other":1})");
  h.sc.projection.pending_steering = {steer, raw};
  // Without a reason a compaction is expected to give compaction_end alone; the copy with the
  // reason "threshold" gives compaction_start first and then its end.
  standard::Compaction manual{
      .from = standard::NodeID("n3"), .summary = "s", .token_before = 100, .token_after = 10};
  standard::Compaction automatic = manual;
  automatic.reason = "threshold";
  EXPECT_EQ(h.Run({Env(EventKind::kSteeringQueued), Env(EventKind::kCompactionCreated, manual),
                   Env(EventKind::kCompactionCreated, automatic), Env(EventKind::kTurnPaused)}),
            "queue_update compaction_end compaction_start compaction_end");
  EXPECT_EQ(h.Last<QueueUpdateEvent>().steering,
            (std::vector<std::string>{"go left", R"({"other":1})"}));
  EXPECT_FALSE(h.sc.compacting);
  // The pause ends the script but not the run, so it must not count as settled.
  EXPECT_EQ(h.settled, 0);
  auto end = Encode(Event{h.Last<CompactionEndEvent>()});
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(
      *end,
      R"({"type":"compaction_end","reason":"threshold","result":{"summary":"s","firstKeptEntryId":"n3",)"
      R"("tokensBefore":100,"estimatedTokensAfter":10},"aborted":false,"willRetry":false})");
}

TEST(TranslatorTest, ApprovalAndModelSwitch) {
  FakeCoordinator sc;
  std::vector<std::string> asked;
  Translator t(
      sc, [](const Event&) {},
      TranslatorOptions{.on_approval = [&](const standard::ApprovalRequest& r) {
        asked.push_back(r.id.String());
      }});
  // A request with an empty id must not reach the callback: the list checked below holds only the
  // second one.
  t.Handle(Env(EventKind::kApprovalRequested, standard::ApprovalRequest{}));
  t.Handle(Env(EventKind::kApprovalRequested,
               standard::ApprovalRequest{.id = standard::ApprovalID("approval-1")}));
  EXPECT_EQ(asked, std::vector<std::string>{"approval-1"});
  standard::Model m;
  m.ref.model_id = standard::ModelID("new");
  t.Handle(Env(EventKind::kModelSwitched, m));
  // The payload of the switch event has to arrive at the coordinator, where TrackModel stores it.
  EXPECT_EQ(sc.model.ref.model_id.String(), "new");
}

}  // namespace
}  // namespace oru::wire::piwire
